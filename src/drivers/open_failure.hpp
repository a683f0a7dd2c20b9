// Why a device or region could not be opened, in words a user can act on: the system's reason
// and, where one helps, what to do (join the owning group, free the port, enable the bus). Pure
// apart from looking up the node's owning group, so the drivers' workers and the shared-memory
// channel call it from any thread.
#pragma once

#include <string>

namespace velto::detail {

enum class DeviceKind { kSerial, kSPI, kI2C, kSharedMemory };

/// "{path}: {reason}", followed by "; {advice}" when there is any, for a failure with `error`.
std::string describe_failure(DeviceKind kind, const std::string& path, int error);

/// The system's text for `error` ("No such file or directory").
std::string error_text(int error);

}  // namespace velto::detail
