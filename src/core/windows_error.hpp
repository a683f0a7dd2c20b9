// The system's words for a Windows error code, for the Windows layer's log lines and failure
// texts. Windows only; callable from any thread.
#pragma once

#ifndef _WIN32
#error "windows_error.hpp is part of the Windows layer"
#endif

#include <string>

#include <windows.h>

namespace velto::detail {

/// FormatMessageA's text for `error` without its closing period and line end, or
/// "Windows error N" when the system has none.
inline std::string windows_error_text(DWORD error) {
    char* text = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = length > 0 && text != nullptr ? std::string(text, length) : std::string();
    // Releases the buffer FormatMessageA allocated.
    if (text != nullptr) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ||
                            out.back() == '.')) {
        out.pop_back();
    }
    if (out.empty()) out = "Windows error " + std::to_string(error);
    return out;
}

}  // namespace velto::detail
