#include "drivers/open_failure.hpp"

#include <cerrno>
#include <system_error>

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#endif

#include <fmt/format.h>

namespace velto::detail {
namespace {

#ifdef _WIN32
// Windows devices have no owning user or group to name.
std::string permission_advice(const std::string&) { return "this user may not open the device"; }
#else
// The group owning a node, by name when the system knows it.
std::string group_name(gid_t gid) {
    // getgrgid_r: other workers may look up groups at the same time.
    group entry{};
    group* found = nullptr;
    char buffer[1024];
    if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return std::to_string(gid);
}

// The user owning a node, by name when the system knows it.
std::string user_name(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

// Who the node's mode lets read and write it (the drivers open with O_RDWR), so the advice names
// a way in that exists: joining the group helps only when the group may read and write.
std::string permission_advice(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return "this user may not open the device";
    const auto mode = st.st_mode & 07777;
    const auto both = [&](mode_t read, mode_t write) { return (mode & read) && (mode & write); };
    if (both(S_IROTH, S_IWOTH)) {
        return fmt::format(
            "its mode {:04o} lets every user in, so something else refuses this one (an access "
            "control list or a security module)",
            mode);
    }
    if (both(S_IRGRP, S_IWGRP)) {
        const std::string group = group_name(st.st_gid);
        return "the device belongs to group " + group +
               " and this user must be in it (add the user to " + group + ", then log in again)";
    }
    if (both(S_IRUSR, S_IWUSR) && st.st_uid != 0) {
        const std::string owner = user_name(st.st_uid);
        return fmt::format(
            "only its owner {} (and root) may open it (mode {:04o}); run as {} or give the node a "
            "group this user is in (a udev rule)",
            owner, mode, owner);
    }
    return fmt::format(
        "only root may open it (mode {:04o}); run as root or give the node a group this user is "
        "in (a udev rule)",
        mode);
}
#endif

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
            return permission_advice(path);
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
