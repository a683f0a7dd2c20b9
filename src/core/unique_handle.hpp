// Move-only owner of one Windows kernel handle (a serial port, a file mapping): the Windows
// counterpart of the drivers' descriptor owner. Every handle the Windows layer opens lives in one
// of these and is closed exactly once, on every way out. Windows only; the owner is used by the
// thread that opened the handle, or handed over by a move.
#pragma once

#ifndef _WIN32
#error "unique_handle.hpp is part of the Windows layer"
#endif

#include <utility>

#include <windows.h>

namespace velto::detail {

class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    /// Takes `handle`. The APIs disagree on their failure value (CreateFileA returns
    /// INVALID_HANDLE_VALUE, CreateFileMappingA returns NULL): callers test their API's own value,
    /// and the owner treats both as "no handle".
    explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const noexcept { return handle_; }
    bool is_open() const noexcept { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    explicit operator bool() const noexcept { return is_open(); }
    /// Closes the handle held, if any, then holds `handle`. The last error is kept: a caller may
    /// still be about to report the failure that made it close.
    void reset(HANDLE handle = INVALID_HANDLE_VALUE) noexcept {
        if (is_open()) {
            const DWORD saved = ::GetLastError();
            ::CloseHandle(handle_);
            ::SetLastError(saved);
        }
        handle_ = handle;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace velto::detail
