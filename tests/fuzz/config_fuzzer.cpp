// libFuzzer target for configuration texts: the parse with its logged fallback, then every source
// entry read and turned into its driver the way the runtime's start() does. Construction reads all
// of a driver's options, so the option conversions meet every number the text can hold. SPI and
// I2C drivers are also started and stopped against emulated device nodes (the tests' fakes at the
// system-call seam, at /fuzz/spidev and /fuzz/i2c, which the dictionary names); serial drivers
// are only constructed, since starting one would open whatever device the text names.
// Besides the sanitizers' reports it checks that nothing but the library's type errors (the
// documented refusal of start()) and memory exhaustion ever leaves these steps, and that the
// document and every driver's statistics serialise.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/sensor_buffer.hpp"
#include "drivers/driver_sink.hpp"
#include "drivers/i2c_driver.hpp"
#include "drivers/serial_driver.hpp"
#include "drivers/spi_driver.hpp"
#include "fake_i2c_bus.hpp"
#include "fake_spidev.hpp"
#include "runtime/runtime_config.hpp"

namespace {

// Workers started per input: enough for several drivers side by side on the one ring, few
// enough to keep thousands of inputs a second.
constexpr int kMaxStarted = 4;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "config_fuzzer: %s\n", what);
    std::abort();
}

std::unique_ptr<velto::Driver> make_driver(const velto::SourceConfig& source,
                                           velto::DriverSink& sink, velto::test::FakeSpidev& spi,
                                           velto::test::FakeI2cBus& i2c) {
    if (source.protocol == "serial") return std::make_unique<velto::SerialDriver>(source, sink);
    if (source.protocol == "spi") return std::make_unique<velto::SPIDriver>(source, sink, spi);
    if (source.protocol == "i2c") return std::make_unique<velto::I2CDriver>(source, sink, i2c);
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One ring for the whole run: building one (12 MB) per input would dominate the time.
    static velto::SensorBuffer ring;
    static velto::DriverSink sink(ring);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const nlohmann::json config = velto::parse_config(text);
    // The parse checked the UTF-8, and the nesting is bounded: a strict dump neither throws nor
    // runs out of stack.
    try {
        (void)config.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        fail(e.what());
    }
    if (!config.is_object() || !config.contains("sources")) return 0;

    velto::test::FakeSpidev spi("/fuzz/spidev");
    velto::test::FakeI2cBus i2c("/fuzz/i2c");
    i2c.attach(0x68);
    int started = 0;
    for (const auto& entry : config.at("sources")) {
        std::unique_ptr<velto::Driver> driver;
        try {
            driver = make_driver(velto::read_source_config(entry), sink, spi, i2c);
        } catch (const nlohmann::json::type_error&) {
            // start() raises it for this entry and looks at no later one.
            break;
        }
        if (!driver) continue;
        if (driver->protocol() != "serial" && started < kMaxStarted) {
            ++started;
            driver->start();
            driver->stop();
        }
        try {
            (void)driver->stats().dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const nlohmann::json::exception& e) {
            // A port or bus name holds the text's own (valid) UTF-8; the report must serialise.
            fail(e.what());
        }
    }
    (void)ring.drain();
    return 0;
}
