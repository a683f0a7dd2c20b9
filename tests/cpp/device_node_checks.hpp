// Checks shared by the SPI and I2C driver tests: against real nodes that cannot serve as their
// device (a missing path, /dev/null), and against an emulated node that goes away and comes back.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/sensor_buffer.hpp"
#include "test_support.hpp"

namespace velto::test {

struct RealNodeCase {
    const char* name;
    const char* bus;
    const char* error;
    const char* cause;  // the line after the error: path, reason, what to do
};
inline void PrintTo(const RealNodeCase& c, std::ostream* os) { *os << c.name; }

// Starts `driver` on an unusable node: it logs exactly `error` and then `cause`, no warning, ends
// on its own with every counter at zero ("count_key" and "error_key" name its device counters),
// state "ended" and `cause` as its last error, nothing in `ring`; stop()
// then logs nothing.
template <typename DeviceDriver>
void expect_ends_at_unusable_node(DeviceDriver& driver, const SensorBuffer& ring,
                                  const std::string& error, const std::string& cause,
                                  const char* count_key,
                                  const char* error_key) {
    {
        LogCapture log;
        driver.start();
        ASSERT_TRUE(wait_for([&] { return log.count("error") > 1 && !driver.running(); }));
        EXPECT_EQ(log.messages("error"), (std::vector<std::string>{error, cause}));
        EXPECT_TRUE(log.messages("warning").empty());
    }
    const auto stats = driver.stats();
    EXPECT_EQ(stats["running"], false);
    EXPECT_EQ(stats[count_key], 0);
    EXPECT_EQ(stats[error_key], 0);
    EXPECT_EQ(stats["messages_sent"], 0);
    EXPECT_EQ(stats["errors"], 0);
    EXPECT_EQ(stats["state"], "ended");
    EXPECT_EQ(stats["last_error"], cause);
    EXPECT_EQ(stats["reconnects"], 0);
    LogCapture stop_log;
    driver.stop();
    EXPECT_TRUE(stop_log.lines().empty());
    EXPECT_TRUE(ring.empty());
}

}  // namespace velto::test

namespace velto::test {

struct LostNodeCase {
    const char* name;
    int error;  // what the node's ioctls answer once it is gone
    bool reconnect;
};
inline void PrintTo(const LostNodeCase& c, std::ostream* os) { *os << c.name; }

// Runs `driver` on the emulated `node`, unplugs the node with `c.error` and checks the driver
// reports the loss once as "Lost {label}: {reason}" with its descriptor closed. Without reconnect
// it ends; with reconnect it waits (one "Waiting for" line however many reopens fail), comes back
// when the node is plugged in again, counts one reconnect and reads on. `count_key` names the
// driver's completed-poll counter.
template <typename DeviceDriver, typename Node>
void expect_lost_and_back(DeviceDriver& driver, Node& node, const LostNodeCase& c,
                          const std::string& label, const char* count_key) {
    const auto count = [&] { return driver.stats()[count_key].template get<std::uint64_t>(); };
    const std::string reason = std::system_category().message(c.error);
    LogCapture log;
    driver.start();
    ASSERT_TRUE(wait_for([&] { return count() >= 3; }));
    EXPECT_EQ(driver.stats()["state"], "reading");

    node.unplug(c.error);
    if (!c.reconnect) {
        ASSERT_TRUE(wait_for([&] { return !driver.running(); }));
        const auto stats = driver.stats();
        EXPECT_EQ(stats["state"], "ended");
        EXPECT_EQ(stats["last_error"], reason);
        EXPECT_EQ(stats["reconnects"], 0);
        EXPECT_EQ(node.open_count(), 0u);
        EXPECT_EQ(log.messages("error"), std::vector<std::string>{"Lost " + label + ": " + reason});
        EXPECT_TRUE(log.messages("warning").empty());
        driver.stop();
        return;
    }
    ASSERT_TRUE(wait_for([&] { return driver.stats()["state"] == "waiting"; }));
    EXPECT_EQ(node.open_count(), 0u);
    // Long enough for several reopens (50, 100, 200 ms): none of them logs again.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(driver.running());
    const auto before_plug = count();
    node.plug();
    ASSERT_TRUE(wait_for([&] { return count() >= before_plug + 3; }));
    const auto stats = driver.stats();
    EXPECT_EQ(stats["state"], "reading");
    EXPECT_EQ(stats["reconnects"], 1);
    EXPECT_EQ(node.open_count(), 1u);
    driver.stop();
    EXPECT_EQ(log.messages("error"), std::vector<std::string>{"Lost " + label + ": " + reason});
    EXPECT_EQ(log.messages("warning"),
              std::vector<std::string>{"Waiting for " + label + ": " + reason});
    EXPECT_EQ(driver.stats()["state"], "ended");
    EXPECT_EQ(node.open_count(), 0u);
}

inline const auto kLostNodeCases = ::testing::Values(
    LostNodeCase{"NoDeviceEnds", ENODEV, false}, LostNodeCase{"ShutDownEnds", ESHUTDOWN, false},
    LostNodeCase{"NoDeviceComesBack", ENODEV, true},
    LostNodeCase{"ShutDownComesBack", ESHUTDOWN, true});

}  // namespace velto::test
