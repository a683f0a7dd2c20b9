// The object Python builds from a configuration text and drives: it owns the one ring all its
// drivers publish into, the drivers (one per configured source, made by start()), the
// shared-memory channel that mirrors each drained batch, and the parsed configuration.
// Operations run on the caller's thread; the drivers' worker threads only push into the ring. A
// drain may run without the interpreter lock (the output loop), so drains take a lock of their
// own and the ring keeps one consumer at a time. It is running exactly when it holds drivers.
// A child process made by fork() inherits a copy of the runtime but none of its worker threads;
// there the runtime leaves the parent's drivers, ports and region alone.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sensor_buffer.hpp"
#include "core/sensor_message.hpp"
#include "drivers/driver.hpp"
#include "drivers/driver_sink.hpp"
#include "drivers/ready_signal.hpp"
#include "json/column_builder.hpp"
#include "runtime/shared_memory_channel.hpp"

namespace velto {

class VeltoRuntime {
public:
    /// Parses the text (a parse error is logged and leaves no sources), creates the ring and the
    /// shared-memory channel named by "shared_memory" (a name, default "velto_shm", or false for
    /// none; anything else is logged and gives none). Throws only when memory runs out.
    explicit VeltoRuntime(std::string_view config_json);
    /// Stops the drivers (with their log lines), then releases the region and the ring.
    ~VeltoRuntime();
    VeltoRuntime(const VeltoRuntime&) = delete;
    VeltoRuntime& operator=(const VeltoRuntime&) = delete;

    /// Builds and starts one driver per source entry, appending to the drivers already held. An
    /// entry or option of the wrong type throws; drivers started before it keep running.
    void start();
    /// Asks every driver to stop, in creation order, then joins them in the same order and
    /// destroys them all. Needs no interpreter lock: the bindings release it while this waits.
    /// Returns the stopped drivers' statistics, read once every worker is joined, as a compact
    /// JSON array ("[]" when none ran): their final counters, which no push can change.
    std::string stop();

    /// Drains the ring, oldest first (at most SensorBuffer::kMaxDrain records), mirrors the first
    /// records into shared memory and returns all of them.
    std::vector<SensorMessage> get_messages();
    /// Same, handing each contiguous run of drained records to `sink` instead of collecting them:
    /// only the records the region can hold are kept aside for the mirror.
    template <typename Sink>
    std::size_t get_messages(Sink&& sink) {
        return get_messages(std::forward<Sink>(sink), SensorBuffer::kMaxDrain);
    }
    /// Same, taking at most `limit` records.
    template <typename Sink>
    std::size_t get_messages(Sink&& sink, std::size_t limit);

    /// Drains like get_messages() (the same records, mirrored the same way) into columns, one
    /// SourceColumns per source id in order of first appearance. Payloads the drivers noted are
    /// not parsed again; the builder's scratch memory is kept from one call to the next.
    std::vector<std::shared_ptr<SourceColumns>> get_columns();
    /// Records queued now (a snapshot).
    std::size_t queued() const noexcept { return ring_->size(); }
    /// A descriptor that polls readable while records are queued (re-armed by every drain), or
    /// -1 when the system gave none.
    int ready_fd() const noexcept { return ready_ ? ready_->fd() : -1; }
    /// Waits up to `timeout_ms` for at least `wanted` queued records, without any lock held
    /// while it sleeps; true when the descriptor became readable. Leaves the descriptor armed
    /// for `wanted`: the next drain (or a wait for one record) re-arms it for one.
    bool wait_ready(std::size_t wanted, int timeout_ms);

    /// The statistics report as compact JSON text; throws on a driver string that is not UTF-8.
    std::string get_stats() const;

    /// Sends `data` to the port of the running serial source `source_id`, from any thread;
    /// returns the bytes written. std::invalid_argument when no running source has that id or
    /// it is not serial; std::runtime_error when its port is not open now or the write fails.
    /// Waits while the port is full (at most SerialDriver::kWriteIdleLimit without progress);
    /// stop() waits for a write under way.
    std::size_t write(std::string_view source_id, std::span<const std::uint8_t> data) const;

    /// Drivers currently held; the runtime is running exactly when this is not zero.
    std::size_t driver_count() const;

    /// What repr() shows, read without stopping anything: a snapshot, stale when it returns.
    struct Census {
        std::size_t sources = 0;  // entries in the configuration's "sources" array
        std::size_t running = 0;  // drivers whose worker thread runs now
        std::size_t queued = 0;   // records in the ring, not yet drained
    };
    Census census() const;
    const SharedMemoryChannel& shared_memory() const noexcept { return *shared_memory_; }

private:
    /// In a child made by fork(), forgets the drivers inherited from the parent (see the .cpp).
    void leave_inherited_drivers() noexcept;
    /// Asks every driver to stop and joins them all; drivers_lock_ held.
    void join_drivers();

    std::unique_ptr<SensorBuffer> ring_;
    // The field names of the notes drivers keep beside their records; outlives the drivers.
    ShapeTable shapes_;
    // Readable while records are queued; null when the system refused an eventfd (logged).
    std::unique_ptr<ReadySignal> ready_;
    // Every driver publishes through this one sink; built with the ring, gone after the drivers.
    std::unique_ptr<DriverSink> sink_;
    // stop() runs without the interpreter lock, so another Python thread may call start() or
    // get_stats() meanwhile: the list is only touched under this lock, changed only under its
    // exclusive side. Readers share it, so a write() waiting on a full port holds up no report.
    mutable std::shared_mutex drivers_lock_;
    std::vector<std::unique_ptr<Driver>> drivers_;
    std::unique_ptr<SharedMemoryChannel> shared_memory_;
    nlohmann::json config_;
    // Held through every drain: the ring takes one consumer at a time, and the mirror below is
    // the drain's scratch space.
    std::mutex drain_mutex_;
    // The records of the current drain that the region will hold, kept until the drain ends so
    // the count can be stored before them. Sized once, for the region's capacity.
    std::vector<SensorMessage> mirror_;
    // get_columns()'s builder, kept between calls for its scratch memory; one call at a time.
    std::mutex columns_mutex_;
    ColumnBuilder columns_;
    // The process whose worker threads run the drivers in drivers_: the creator, until a forked
    // child starts drivers of its own.
    pid_t drivers_pid_;
};

template <typename Sink>
std::size_t VeltoRuntime::get_messages(Sink&& sink, std::size_t limit) {
    const std::lock_guard lock(drain_mutex_);
    const std::size_t room = mirror_.size();
    std::size_t staged = 0;
    const std::size_t drained = ring_->drain_runs([&](std::span<const SensorMessage> run) {
        sink(run);
        // Only records the sink has taken are staged: a throwing sink leaves its run queued.
        const std::size_t take = std::min(run.size(), room - staged);
        if (take > 0) {
            std::memcpy(static_cast<void*>(mirror_.data() + staged), run.data(),
                        take * sizeof(SensorMessage));
            staged += take;
        }
    }, limit);
    if (staged > 0) {
        shared_memory_->publish(std::span<const SensorMessage>(mirror_.data(), staged));
    }
    sink_->arm(1);
    return drained;
}

}  // namespace velto
