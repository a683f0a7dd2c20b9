import os
import subprocess
import uuid
from collections.abc import Iterator
from pathlib import Path

import pytest

import _velto_core


@pytest.fixture
def msg() -> _velto_core.SensorMessage:
    return _velto_core.SensorMessage()


@pytest.fixture
def buf() -> _velto_core.SensorBuffer:
    return _velto_core.SensorBuffer()


def make_message(source_id: str = "src", seq: int = 0) -> _velto_core.SensorMessage:
    m = _velto_core.SensorMessage()
    m.source_id = source_id
    m.protocol = "mock"
    m.timestamp = float(seq)
    m.payload = seq.to_bytes(8, "little")
    return m


# --- shared-memory regions ---
#
# Every runtime a test builds names a region of its own (the `region_name` fixture), so a test run
# never touches the region of a runtime that is live on the same machine. As root, the whole run
# additionally gets a private /dev/shm: a mount namespace of its own with a fresh tmpfs there,
# inherited by every subprocess, so even the tests of the default name ("velto_shm") stay inside.

PRIVATE_SHM = False


def _private_dev_shm() -> bool:
    if os.geteuid() != 0 or not hasattr(os, "unshare"):
        return False
    try:
        os.unshare(os.CLONE_NEWNS)
    except OSError:
        return False
    # Private propagation first, or the tmpfs would also appear in the machine's namespace.
    for command in (["mount", "--make-rprivate", "/"],
                    ["mount", "-t", "tmpfs", "-o", "mode=1777", "velto-test-shm", "/dev/shm"]):
        if subprocess.run(command, capture_output=True, timeout=30).returncode != 0:
            return False
    return True


def pytest_configure(config: pytest.Config) -> None:
    global PRIVATE_SHM
    # Before any test starts a thread: a mount namespace is entered by the calling thread only.
    PRIVATE_SHM = _private_dev_shm()


@pytest.fixture
def region_name() -> Iterator[str]:
    """A region name of this test's own; the object is removed when the test ends."""
    name = f"velto_test_{os.getpid()}_{uuid.uuid4().hex[:12]}"
    yield name
    Path("/dev/shm", name).unlink(missing_ok=True)


@pytest.fixture
def default_region() -> Iterator[Path]:
    """For the tests of the default name: runs them inside the run's private /dev/shm, or, without
    root, only while no region "velto_shm" exists, removing the one the test made."""
    path = Path("/dev/shm/velto_shm")
    if PRIVATE_SHM:
        yield path
        path.unlink(missing_ok=True)
        return
    if path.exists():
        pytest.skip("a region velto_shm exists (a live runtime?); as root the run gets a private "
                    "/dev/shm")
    yield path
    path.unlink(missing_ok=True)
