// describe_failure(): the line that follows every open failure, for each kind of device and the
// errors users meet most (no such node, no permission, busy, not the right kind of node).
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>

#include "drivers/open_failure.hpp"

namespace velto {
namespace {

using detail::describe_failure;
using detail::DeviceKind;

// A row of the failure table: the test's name, the device kind, the node path, the errno handed to
// describe_failure and the whole line it must return.
struct FailureText {
    const char* name;
    DeviceKind kind;
    const char* path;
    int error;
    const char* expected;
};
// GoogleTest finds this overload by argument-dependent lookup and prints a parameter as its name,
// so a failure names the row instead of dumping its fields.
void PrintTo(const FailureText& c, std::ostream* os) { *os << c.name; }

class OpenFailureText : public testing::TestWithParam<FailureText> {};

// The whole returned line is compared, so a change to the path, the reason or the advice for one
// kind fails the matching row.
TEST_P(OpenFailureText, GivesPathReasonAndAdvice) {
    const auto& c = GetParam();
    EXPECT_EQ(describe_failure(c.kind, c.path, c.error), c.expected);
}

// The last argument names each test after the row's name, which therefore must hold only letters,
// digits and underscores; the EWOULDBLOCK row expects the same busy wording as the EBUSY row, so
// both errors are told as busy, and the EIO row shows that an error with no advice ends right
// after the reason.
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

// The advice follows the node's mode: join the group only when the group may read and write it;
// otherwise say who may open it. Nodes of root need a test run as root; a node of another user
// is this user's own file, or given to "nobody" when the test runs as root.
enum class Owner { kAny, kRoot, kNotRoot };
// A mode for a real temporary node, who must own it, and the advice expected for EACCES on it.
struct PermissionCase {
    const char* name;
    mode_t mode;
    Owner owner;
    const char* expected;  // after "{path}: Permission denied; "; {group}/{owner} filled in
};
void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }

class PermissionAdvice : public testing::TestWithParam<PermissionCase> {};

// The advice is checked against a real file whose mode and owner stat reports, so the group and
// owner names come from this machine's user and group databases.
TEST_P(PermissionAdvice, NamesWhoMayOpenTheNode) {
    const auto& c = GetParam();
    // mkstemp replaces the trailing six X's in place, so the buffer must be a writable array;
    // afterwards it holds the created file's name.
    char path[] = "/tmp/velto-node-XXXXXX";
    const int fd = ::mkstemp(path);
    // The descriptor is closed at once: only the node's mode and owner matter to describe_failure.
    ASSERT_GE(fd, 0);
    ::close(fd);
    // chmod sets the mode exactly as given, whatever mode mkstemp created the file with.
    ASSERT_EQ(::chmod(path, c.mode), 0);
    // A file made by a non-root process belongs to that user, and only root could hand it to root;
    // the file is removed first because GTEST_SKIP returns from the test.
    if (c.owner == Owner::kRoot && ::geteuid() != 0) {
        ::unlink(path);
        GTEST_SKIP() << "a node of root needs a test run as root";
    }
    // Run as root, the new file belongs to root, so it is given to nobody's uid and gid to make it
    // another user's node; run as anyone else, the file is already such a node.
    if (c.owner == Owner::kNotRoot && ::geteuid() == 0) {
        constexpr uid_t kNobody = 65534;
        ASSERT_EQ(::chown(path, kNobody, kNobody), 0);
    }
    // stat runs after any chown, so the group and owner read here are those the node now has.
    struct stat st {};
    ASSERT_EQ(::stat(path, &st), 0);
    const group* grp = ::getgrgid(st.st_gid);
    const passwd* owner = ::getpwuid(st.st_uid);
    ASSERT_NE(grp, nullptr);
    ASSERT_NE(owner, nullptr);
    // The names are copied into strings before describe_failure runs, since getgrgid and getpwuid
    // may hand back storage that a later lookup reuses.
    std::string expected = c.expected;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{group}", grp->gr_name},
                                     {"{owner}", owner->pw_name}}) {
        // Each search starts again from the beginning after a replace, so every placeholder is
        // filled; GroupMayReadAndWrite has {group} twice and gets the group's name in both places.
        for (auto at = expected.find(key); at != std::string::npos; at = expected.find(key)) {
            expected.replace(at, key.size(), value);
        }
    }
    // Only the serial kind is used here, and the expected advice follows from the node's mode and
    // owner.
    EXPECT_EQ(describe_failure(DeviceKind::kSerial, path, EACCES),
              std::string(path) + ": Permission denied; " + expected);
    ::unlink(path);
}

// A group that may read and write (0660) gets the join-the-group advice, while 0640, where the
// group may only read, falls through to the owner's advice; the mode is shown as four octal
// digits, and 0666 blames something other than the mode.
INSTANTIATE_TEST_SUITE_P(
    Modes, PermissionAdvice,
    testing::Values(
        PermissionCase{"GroupMayReadAndWrite", 0660, Owner::kAny,
                       "the device belongs to group {group} and this user must be in it (add the "
                       "user to {group}, then log in again)"},
        PermissionCase{"RootsWithMode000", 0000, Owner::kRoot,
                       "only root may open it (mode 0000); run as root or give the node a group "
                       "this user is in (a udev rule)"},
        PermissionCase{"AnotherUsersWithMode000", 0000, Owner::kNotRoot,
                       "only root may open it (mode 0000); run as root or give the node a group "
                       "this user is in (a udev rule)"},
        PermissionCase{"RootsOwnerOnly", 0600, Owner::kRoot,
                       "only root may open it (mode 0600); run as root or give the node a group "
                       "this user is in (a udev rule)"},
        PermissionCase{"GroupMayOnlyRead", 0640, Owner::kNotRoot,
                       "only its owner {owner} (and root) may open it (mode 0640); run as {owner} "
                       "or give the node a group this user is in (a udev rule)"},
        PermissionCase{"OwnerOnly", 0600, Owner::kNotRoot,
                       "only its owner {owner} (and root) may open it (mode 0600); run as {owner} "
                       "or give the node a group this user is in (a udev rule)"},
        PermissionCase{"EveryoneByMode", 0666, Owner::kAny,
                       "its mode 0666 lets every user in, so something else refuses this one (an "
                       "access control list or a security module)"}),
    [](const auto& info) { return std::string(info.param.name); });

// No node exists at this path to stat, so no group or owner can be named and only the refusal is
// given.
TEST(OpenFailureText, PermissionErrorWithoutANodeSaysOnlyThatItIsRefused) {
    EXPECT_EQ(describe_failure(DeviceKind::kSPI, "/nonexistent/spidev9.9", EACCES),
              "/nonexistent/spidev9.9: Permission denied; this user may not open the device");
}

// The same result as the GroupMayReadAndWrite row, written out without placeholders; it needs no
// particular owner, so it runs as any user.
TEST(OpenFailureText, PermissionErrorNamesTheNodesOwningGroup) {
    char path[] = "/tmp/velto-node-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chmod(path, 0660), 0) << "a group that may read and write the node";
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
