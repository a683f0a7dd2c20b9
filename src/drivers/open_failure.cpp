#include "drivers/open_failure.hpp"

#include <cerrno>
#include <system_error>

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#endif

namespace velto::detail {
namespace {

// The group owning the node at `path`, by name when the system knows it.
std::string owning_group([[maybe_unused]] const std::string& path) {
#ifdef _WIN32
    return {};  // Windows devices have no owning group to join
#else
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {};
    // getgrgid_r: other workers may look up groups at the same time.
    group entry{};
    group* found = nullptr;
    char buffer[1024];
    if (::getgrgid_r(st.st_gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return std::to_string(st.st_gid);
#endif
}

std::string missing_advice(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::kSerial:
            return "`velto ports` lists the serial ports present";
        case DeviceKind::kSPI:
            return "enable SPI on this board (for example dtparam=spi=on on a Raspberry Pi) and "
                   "check the bus and chip-select numbers";
        case DeviceKind::kI2C:
            return "enable I2C on this board (for example dtparam=i2c_arm=on on a Raspberry Pi), "
                   "load i2c-dev and check the bus number";
        case DeviceKind::kSharedMemory:
            return "";
    }
    return "";
}

std::string advice(DeviceKind kind, const std::string& path, int error) {
    switch (error) {
        case EACCES:
        case EPERM: {
            if (kind == DeviceKind::kSharedMemory) {
                return "the region belongs to another user; remove it or run as that user";
            }
            const std::string group = owning_group(path);
            if (group.empty()) return "this user may not open the device";
            return "the device belongs to group " + group +
                   " and this user must be in it (add the user to " + group +
                   ", then log in again)";
        }
        case EBUSY:
        case EWOULDBLOCK:
            if (kind == DeviceKind::kSharedMemory) return "another program holds the region";
            return "another program or source holds the device";
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return missing_advice(kind);
        case ENOTTY:
            if (kind == DeviceKind::kSerial) return "this is not a serial port";
            if (kind == DeviceKind::kSPI) return "this is not an spidev node";
            if (kind == DeviceKind::kI2C) return "this is not an i2c-dev bus node";
            return "";
        case ENOSPC:
        case ENOMEM:
            return kind == DeviceKind::kSharedMemory ? "/dev/shm is full or memory ran out" : "";
        case EINVAL:
            if (kind == DeviceKind::kSerial) return "check the baudrate, which the port refuses";
            if (kind == DeviceKind::kSPI) return "the device refuses this mode, word size or speed";
            return "";
        case EISDIR:
            return "this is a directory, not a device";
        default:
            return "";
    }
}

}  // namespace

std::string error_text(int error) { return std::system_category().message(error); }

std::string describe_failure(DeviceKind kind, const std::string& path, int error) {
    // flock(LOCK_NB) says EWOULDBLOCK for a held lock; "busy" is what the user needs to read.
    const int shown = error == EWOULDBLOCK ? EBUSY : error;
    std::string line = path + ": " + error_text(shown);
    const std::string hint = advice(kind, path, error);
    if (!hint.empty()) line += "; " + hint;
    return line;
}

}  // namespace velto::detail
