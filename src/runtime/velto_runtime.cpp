#include "runtime/velto_runtime.hpp"

#include <unistd.h>

#include <stdexcept>
#include <system_error>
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

// The region named by the configuration's "shared_memory": a name, false for none, absent for the
// default. Any other value is refused in one line and the runtime runs without a region, as it does
// when the region cannot be created.
std::unique_ptr<SharedMemoryChannel> make_shared_memory(const nlohmann::json& config) {
    std::string name = SharedMemoryChannel::kDefaultName;
    std::string problem;
    if (config.is_object() && config.contains("shared_memory")) {
        const nlohmann::json& value = config.at("shared_memory");
        if (value.is_boolean() && !value.get<bool>()) {
            return std::make_unique<SharedMemoryChannel>();
        }
        if (value.is_string()) {
            name = value.get<std::string>();
            problem = SharedMemoryChannel::name_problem(name);
        } else {
            problem = "expected a region name or false";
        }
        if (!problem.empty()) {
            // The value as the user wrote it, cut so that a hostile one cannot flood the log.
            std::string shown = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
            spdlog::error("Invalid shared_memory {}: {}; running without shared memory", shown,
                          problem);
            return std::make_unique<SharedMemoryChannel>();
        }
    }
    return std::make_unique<SharedMemoryChannel>(std::move(name),
                                                 SharedMemoryChannel::kDefaultSize);
}

}  // namespace

// Built in the body rather than the initialiser list: the configuration is parsed (and a parse
// error logged) before the ring and the region exist, while the members are declared in the
// order that makes them destroyed in reverse.
VeltoRuntime::VeltoRuntime(std::string_view config_json) : drivers_pid_(::getpid()) {
    config_ = parse_config(config_json);
    ring_ = std::make_unique<SensorBuffer>();
    // Drivers note what they learn of a payload beside its slot, so get_columns() need not
    // parse it again; they start once get_columns() is first called, so a program that never
    // asks for columns does not pay for the notes.
    ring_->keep_notes();
    try {
        ready_ = std::make_unique<ReadySignal>();
    } catch (const std::system_error& error) {
        spdlog::error("Ready signal unavailable: {}; wait() and fileno() cannot be used",
                      error.what());
    }
    sink_ = std::make_unique<DriverSink>(*ring_, ready_.get(), &shapes_, false);
    sink_->arm(1);
    shared_memory_ = make_shared_memory(config_);
    mirror_.resize(shared_memory_->available() ? shared_memory_->max_records() : 0);
}

// After stop(), the members go in reverse declaration order: the mirror, the configuration, the
// region (closed), the empty driver list, the sink, and last the ring behind it.
VeltoRuntime::~VeltoRuntime() {
    const std::unique_lock guard(drivers_lock_);
    join_drivers();
    drivers_.clear();
}

void VeltoRuntime::leave_inherited_drivers() noexcept {
    const pid_t pid = ::getpid();
    if (pid == drivers_pid_) return;
    // This is a child made by fork(): the drivers' worker threads exist only in the parent, so
    // there is nothing to stop or join, and a joinable std::thread may not be destroyed. Their
    // descriptors are shared with the parent: closing a serial port here would drop its flock and
    // the terminal's exclusive mode, which belong to the open file and the terminal, not to this
    // process, while the parent still reads the port. So the driver objects are abandoned, never
    // stopped nor destroyed: a little memory of this process, returned when it exits. Nothing is
    // logged either: a worker may have held the logger's lock at the moment of the fork.
    for (auto& driver : drivers_) {
        static_cast<void>(driver.release());
    }
    drivers_.clear();
    drivers_pid_ = pid;
}

void VeltoRuntime::start() {
    const std::unique_lock guard(drivers_lock_);
    leave_inherited_drivers();
    if (!config_.is_object() || !config_.contains("sources")) {
        spdlog::warn("No sources configured");
        return;
    }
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

void VeltoRuntime::join_drivers() {
    leave_inherited_drivers();
    // Every driver is asked first, so all workers wind down together and the whole stop takes
    // about as long as the slowest one; then each is joined, and every worker is joined before
    // any driver is destroyed.
    for (const auto& driver : drivers_) {
        driver->request_stop();
    }
    for (const auto& driver : drivers_) {
        driver->join();
    }
}

std::string VeltoRuntime::stop() {
    const std::unique_lock guard(drivers_lock_);
    join_drivers();
    // Read after the join: no worker pushes any more, so these are the counters the run ends with.
    auto stopped = nlohmann::json::array();
    for (const auto& driver : drivers_) {
        stopped.push_back(driver->stats());
    }
    drivers_.clear();
    // The drivers are gone already, so a text that is not UTF-8 is replaced rather than thrown.
    return stopped.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::size_t VeltoRuntime::driver_count() const {
    const std::shared_lock guard(drivers_lock_);
    return drivers_.size();
}

VeltoRuntime::Census VeltoRuntime::census() const {
    Census census;
    // The document is never changed after construction; only an array counts as entries here,
    // as it is the only shape the check accepts.
    if (config_.is_object()) {
        const auto sources = config_.find("sources");
        if (sources != config_.end() && sources->is_array()) census.sources = sources->size();
    }
    {
        const std::shared_lock guard(drivers_lock_);
        for (const auto& driver : drivers_) {
            if (driver->running()) ++census.running;
        }
    }
    census.queued = queued();
    return census;
}

std::vector<SensorMessage> VeltoRuntime::get_messages() {
    std::vector<SensorMessage> messages;
    messages.reserve(ring_->size());
    get_messages([&messages](std::span<const SensorMessage> run) {
        messages.insert(messages.end(), run.begin(), run.end());
    });
    return messages;
}

bool VeltoRuntime::wait_ready(std::size_t wanted, int timeout_ms) {
    if (!ready_) throw std::runtime_error("no ready signal: the system refused an eventfd");
    sink_->arm(wanted);
    return ready_->wait(timeout_ms);
}

std::vector<std::shared_ptr<SourceColumns>> VeltoRuntime::get_columns() {
    const std::lock_guard lock(columns_mutex_);
    sink_->request_notes();
    get_messages([this](std::span<const SensorMessage> run) {
        columns_.add(run, ring_->notes_of(run), shapes_);
    });
    return columns_.finish();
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
    const std::shared_lock guard(drivers_lock_);
    for (const auto& driver : drivers_) {
        drivers.push_back(driver->stats());
    }
    // Compact, keys in byte order, UTF-8 unescaped, and a type_error for invalid UTF-8.
    return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::size_t VeltoRuntime::write(std::string_view source_id,
                                std::span<const std::uint8_t> data) const {
    const std::shared_lock guard(drivers_lock_);
    // A child made by fork() holds the parent's drivers without their workers: none runs here.
    const bool inherited = ::getpid() != drivers_pid_;
    std::string running;
    for (const auto& driver : drivers_) {
        if (inherited) break;
        if (driver->source_id() != source_id) {
            running += (running.empty() ? "\"" : ", \"") + driver->source_id() + "\"";
            continue;
        }
        auto* serial = dynamic_cast<SerialDriver*>(driver.get());
        if (serial == nullptr) {
            throw std::invalid_argument("source \"" + std::string(source_id) + "\" is " +
                                        driver->protocol() +
                                        ", not serial; only serial sources can be written to");
        }
        return serial->write(data);
    }
    throw std::invalid_argument(
        "no running source \"" + std::string(source_id) + "\"" +
        (running.empty() ? " (the runtime is not started)" : " (running: " + running + ")"));
}

}  // namespace velto
