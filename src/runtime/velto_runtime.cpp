#include "runtime/velto_runtime.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "drivers/i2c_driver.hpp"
#include "drivers/serial_driver.hpp"
#include "drivers/spi_driver.hpp"
#include "runtime/runtime_config.hpp"

namespace velto {

namespace {

// The protocols are matched exactly and case-sensitively; anything else builds no driver.
std::unique_ptr<Driver> make_driver(const SourceConfig& source, DriverSink& sink) {
    if (source.protocol == "serial") {
        return std::make_unique<SerialDriver>(source, sink);
    }
    if (source.protocol == "i2c") {
        return std::make_unique<I2CDriver>(source, sink);
    }
    if (source.protocol == "spi") {
        return std::make_unique<SPIDriver>(source, sink);
    }
    return nullptr;
}

}  // namespace

// Built in the body rather than the initialiser list: the configuration is parsed (and a parse
// error logged) before the ring and the region exist, while the members are declared in the
// order that makes them destroyed in reverse.
VeltoRuntime::VeltoRuntime(std::string_view config_json) {
    config_ = parse_config(config_json);
    ring_ = std::make_unique<SensorBuffer>();
    sink_ = std::make_unique<DriverSink>(*ring_);
    shared_memory_ = std::make_unique<SharedMemoryChannel>(SharedMemoryChannel::kDefaultName,
                                                           SharedMemoryChannel::kDefaultSize);
    mirror_.resize(shared_memory_->mapped() ? shared_memory_->max_records() : 0);
}

// After stop(), the members go in reverse declaration order: the mirror, the configuration, the
// region (unmapped and closed), the empty driver list, the sink, and last the ring behind it.
VeltoRuntime::~VeltoRuntime() { stop(); }

void VeltoRuntime::start() {
    if (!config_.is_object() || !config_.contains("sources")) {
        spdlog::warn("No sources configured");
        return;
    }
    const std::lock_guard<std::mutex> guard(drivers_lock_);
    // The library's iteration: array elements in order, object members by key, nothing for null,
    // and any other value as one entry of its own.
    for (const auto& entry : config_.at("sources")) {
        const SourceConfig source = read_source_config(entry);
        std::unique_ptr<Driver> driver = make_driver(source, *sink_);
        if (!driver) {
            spdlog::warn("Unknown protocol: {}", source.protocol);
            continue;
        }
        // Room first, so that once the worker runs, appending cannot fail and leave it unowned.
        drivers_.reserve(drivers_.size() + 1);
        driver->start();
        drivers_.push_back(std::move(driver));
    }
    spdlog::info("Started {} drivers", drivers_.size());
}

void VeltoRuntime::stop() {
    const std::lock_guard<std::mutex> guard(drivers_lock_);
    // Every driver is asked first, so all workers wind down together and the whole stop takes
    // about as long as the slowest one; then each is joined, and every worker is joined before
    // any driver is destroyed.
    for (const auto& driver : drivers_) {
        driver->request_stop();
    }
    for (const auto& driver : drivers_) {
        driver->join();
    }
    drivers_.clear();
}

std::size_t VeltoRuntime::driver_count() const {
    const std::lock_guard<std::mutex> guard(drivers_lock_);
    return drivers_.size();
}

std::vector<SensorMessage> VeltoRuntime::get_messages() {
    std::vector<SensorMessage> messages;
    messages.reserve(ring_->size());
    get_messages([&messages](std::span<const SensorMessage> run) {
        messages.insert(messages.end(), run.begin(), run.end());
    });
    return messages;
}

std::string VeltoRuntime::get_stats() const {
    // Each value is read once, in this order, while workers may still be pushing: the report is
    // not one consistent cut, but buffer_size is exact as of its read since only get_messages()
    // moves the read index.
    nlohmann::json report = nlohmann::json::object();
    report["buffer_size"] = ring_->size();
    report["total_pushed"] = ring_->total_pushed();
    report["total_dropped"] = ring_->total_dropped();
    report["ipc_written"] = shared_memory_->written();
    auto& drivers = report["drivers"] = nlohmann::json::array();
    const std::lock_guard<std::mutex> guard(drivers_lock_);
    for (const auto& driver : drivers_) {
        drivers.push_back(driver->stats());
    }
    // Compact, keys in byte order, UTF-8 unescaped, and a type_error for invalid UTF-8.
    return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace velto
