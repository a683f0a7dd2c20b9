"""The Windows side of velto.shm: the region as a named mapping, and whether a process lives.

The runtime creates the mapping "velto_shm" (or the name given) backed by the paging file. The
mapping is first opened by name through the system, so a missing region is reported as missing:
mmap's tagname alone would create an empty one. The view then comes from mmap with that tagname,
read-only, while the first handle still holds the region; its size is fixed, so a copy out of it
cannot fault. CPython copies out of the view with plain loads; on x86-64 they are ordered, and the
aligned 8-byte sequence number is one load.
"""

from __future__ import annotations

import ctypes
import errno
import mmap
import sys
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from ctypes import wintypes

assert sys.platform == "win32"

_FILE_MAP_READ = 0x0004
_PROCESS_QUERY_LIMITED_INFORMATION = 0x1000
_STILL_ACTIVE = 259
_ERROR_FILE_NOT_FOUND = 2
_ERROR_ACCESS_DENIED = 5
_ERROR_INVALID_PARAMETER = 87

_kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
_kernel32.OpenFileMappingW.restype = wintypes.HANDLE
_kernel32.OpenFileMappingW.argtypes = (wintypes.DWORD, wintypes.BOOL, wintypes.LPCWSTR)
_kernel32.OpenProcess.restype = wintypes.HANDLE
_kernel32.OpenProcess.argtypes = (wintypes.DWORD, wintypes.BOOL, wintypes.DWORD)
_kernel32.GetExitCodeProcess.restype = wintypes.BOOL
_kernel32.GetExitCodeProcess.argtypes = (wintypes.HANDLE, ctypes.POINTER(wintypes.DWORD))
_kernel32.CloseHandle.restype = wintypes.BOOL
_kernel32.CloseHandle.argtypes = (wintypes.HANDLE,)


def _shm_error(code: int, text: str) -> OSError:
    from velto.shm import ShmError

    return ShmError(code, text)


def process_alive(pid: int) -> bool:
    """Whether process `pid` still runs. (os.kill(pid, 0) would end it on Windows.)"""
    handle = _kernel32.OpenProcess(_PROCESS_QUERY_LIMITED_INFORMATION, False, pid)
    if not handle:
        # Denied: it exists, under another user. Invalid parameter: no such process.
        return ctypes.get_last_error() == _ERROR_ACCESS_DENIED
    try:
        code = wintypes.DWORD()
        if not _kernel32.GetExitCodeProcess(handle, ctypes.byref(code)):
            return True
        return code.value == _STILL_ACTIVE
    finally:
        _kernel32.CloseHandle(handle)


@contextmanager
def region(name: str) -> Iterator[Callable[[int, int], bytes]]:
    """The region `name`, open for copying: yields read(size, offset)."""
    from velto.shm import REGION_SIZE

    handle = _kernel32.OpenFileMappingW(_FILE_MAP_READ, False, name)
    if not handle:
        error = ctypes.get_last_error()
        if error == _ERROR_FILE_NOT_FOUND:
            raise _shm_error(errno.ENOENT, f"shared-memory region {name} not found "
                                           "(is a velto runtime running?)")
        raise _shm_error(errno.EACCES, f"cannot open {name}: {ctypes.FormatError(error)}")
    try:
        try:
            view = mmap.mmap(-1, REGION_SIZE, tagname=name, access=mmap.ACCESS_READ)
        except OSError:
            raise _shm_error(errno.EINVAL, f"{name} holds fewer bytes than a velto region's "
                                           f"{REGION_SIZE}") from None
    finally:
        # The view holds the region from here on.
        _kernel32.CloseHandle(handle)
    try:
        yield lambda size, offset: view[offset:offset + size]
    finally:
        view.close()
