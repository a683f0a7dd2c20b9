// Checks shared by the SPI and I2C driver tests against real nodes that cannot serve as their
// device (a missing path, /dev/null).
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/sensor_buffer.hpp"
#include "test_support.hpp"

namespace velto::test {

struct RealNodeCase {
    const char* name;
    const char* bus;
    const char* error;
};
inline void PrintTo(const RealNodeCase& c, std::ostream* os) { *os << c.name; }

// Starts `driver` on an unusable node: it logs exactly `error` and no warning, ends on its own with
// every counter at zero ("count_key" and "error_key" name its device counters), its descriptor
// closed and nothing in `ring`; stop() then logs nothing.
template <typename DeviceDriver>
void expect_ends_at_unusable_node(DeviceDriver& driver, const SensorBuffer& ring,
                                  const std::string& error, const char* count_key,
                                  const char* error_key) {
    {
        LogCapture log;
        driver.start();
        ASSERT_TRUE(wait_for([&] { return log.count("error") > 0 && !driver.running(); }));
        EXPECT_EQ(log.messages("error"), std::vector<std::string>{error});
        EXPECT_TRUE(log.messages("warning").empty());
    }
    const auto stats = driver.stats();
    EXPECT_EQ(stats["running"], false);
    EXPECT_EQ(stats[count_key], 0);
    EXPECT_EQ(stats[error_key], 0);
    EXPECT_EQ(stats["messages_sent"], 0);
    EXPECT_EQ(stats["errors"], 0);
    LogCapture stop_log;
    driver.stop();
    EXPECT_TRUE(stop_log.lines().empty());
    EXPECT_EQ(driver.device_fd(), -1);
    EXPECT_TRUE(ring.empty());
}

}  // namespace velto::test
