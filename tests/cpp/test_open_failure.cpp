// describe_failure(): the line that follows every open failure, for each kind of device and the
// errors users meet most (no such node, no permission, busy, not the right kind of node).
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <string>

#include "drivers/open_failure.hpp"

namespace velto {
namespace {

using detail::describe_failure;
using detail::DeviceKind;

struct FailureText {
    const char* name;
    DeviceKind kind;
    const char* path;
    int error;
    const char* expected;
};
void PrintTo(const FailureText& c, std::ostream* os) { *os << c.name; }

class OpenFailureText : public testing::TestWithParam<FailureText> {};

TEST_P(OpenFailureText, GivesPathReasonAndAdvice) {
    const auto& c = GetParam();
    EXPECT_EQ(describe_failure(c.kind, c.path, c.error), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenFailureText,
    testing::Values(
        FailureText{"SerialMissing", DeviceKind::kSerial, "/dev/ttyUSB7", ENOENT,
                    "/dev/ttyUSB7: No such file or directory; `velto ports` lists the serial "
                    "ports present"},
        FailureText{"SerialHeldByFlock", DeviceKind::kSerial, "/dev/ttyUSB0", EWOULDBLOCK,
                    "/dev/ttyUSB0: Device or resource busy; another program or source holds the "
                    "device"},
        FailureText{"SerialExclusive", DeviceKind::kSerial, "/dev/ttyUSB0", EBUSY,
                    "/dev/ttyUSB0: Device or resource busy; another program or source holds the "
                    "device"},
        FailureText{"SPIMissing", DeviceKind::kSPI, "/dev/spidev0.0", ENOENT,
                    "/dev/spidev0.0: No such file or directory; enable SPI on this board (for "
                    "example dtparam=spi=on on a Raspberry Pi) and check the bus and chip-select "
                    "numbers"},
        FailureText{"I2CNoDevice", DeviceKind::kI2C, "/dev/i2c-1", ENODEV,
                    "/dev/i2c-1: No such device; enable I2C on this board (for example "
                    "dtparam=i2c_arm=on on a Raspberry Pi), load i2c-dev and check the bus "
                    "number"},
        FailureText{"SharedMemoryFull", DeviceKind::kSharedMemory, "/dev/shm/velto_shm", ENOSPC,
                    "/dev/shm/velto_shm: No space left on device; /dev/shm is full or memory "
                    "ran out"},
        FailureText{"SharedMemoryOtherUser", DeviceKind::kSharedMemory, "/dev/shm/velto_shm",
                    EACCES,
                    "/dev/shm/velto_shm: Permission denied; the region belongs to another user; "
                    "remove it or run as that user"},
        FailureText{"NoAdvice", DeviceKind::kSerial, "/dev/ttyS0", EIO,
                    "/dev/ttyS0: Input/output error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenFailureText, PermissionErrorNamesTheNodesOwningGroup) {
    char path[] = "/tmp/velto-node-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(path, &st), 0);
    const group* owner = ::getgrgid(st.st_gid);
    ASSERT_NE(owner, nullptr);
    const std::string name = owner->gr_name;
    EXPECT_EQ(describe_failure(DeviceKind::kSerial, path, EACCES),
              std::string(path) + ": Permission denied; the device belongs to group " + name +
                  " and this user must be in it (add the user to " + name +
                  ", then log in again)");
    ::unlink(path);
}

}  // namespace
}  // namespace velto
