// The only file of the drivers that calls open/ioctl/close on device nodes.
#include "drivers/device_io.hpp"

#include <cerrno>

#ifdef __linux__
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace velto::detail {
namespace {

// Forwards each call to the kernel's open, ioctl and close on Linux. Elsewhere every call returns
// -1 with errno ENOSYS, so callers see the same failure contract on both.
class SystemDeviceIo final : public DeviceIo {
public:
#ifdef __linux__
    int open(const char* path, int flags) override { return ::open(path, flags); }
    int ioctl(int fd, unsigned long request, void* arg) override {
        return ::ioctl(fd, request, arg);
    }
    int close(int fd) override { return ::close(fd); }
#else
    int open(const char*, int) override { return fail(); }
    int ioctl(int, unsigned long, void*) override { return fail(); }
    int close(int) override { return fail(); }

private:
    static int fail() {
        errno = ENOSYS;
        return -1;
    }
#endif
};

}  // namespace

DeviceIo& system_device_io() noexcept {
    // Built once, on first call, with thread-safe initialisation. Every caller shares this one
    // instance for the rest of the program.
    static SystemDeviceIo io;
    return io;
}

}  // namespace velto::detail
