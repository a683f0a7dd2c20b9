// Where the drivers of one runtime publish: the runtime's ring and the lock that lets several
// worker threads share its single producer side. The runtime owns one sink for its whole life and
// hands it to every driver it builds; worker threads call push(), the runtime's thread drains the
// ring directly (the consumer side takes no lock). With a ReadySignal, the sink also tells the
// consumer when records are there: the consumer arms it after each drain, and the first push that
// finds enough records queued notifies it once, so a busy stream costs one wake-up per drain, not
// a system call per record.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "core/payload_note.hpp"
#include "core/sensor_buffer.hpp"
#include "core/sensor_message.hpp"
#include "drivers/ready_signal.hpp"

namespace velto {

class DriverSink {
public:
    /// `ready` (not owned, may be null) is notified as arm() asks; `shapes` (not owned, may be
    /// null) names the fields of the payload notes drivers push. Both must outlive the sink.
    /// With `notes_now` false, drivers note payloads only once request_notes() is called.
    explicit DriverSink(SensorBuffer& ring, ReadySignal* ready = nullptr,
                        ShapeTable* shapes = nullptr, bool notes_now = true) noexcept
        : ring_(ring), ready_(ready), shapes_(shapes), notes_requested_(notes_now) {}
    DriverSink(const DriverSink&) = delete;
    DriverSink& operator=(const DriverSink&) = delete;

    /// Pushes one message, with what its producer learnt of the payload (`note`, may be null);
    /// false when the ring was full (the ring counts the drop).
    bool push(const SensorMessage& message, const PayloadNote* note = nullptr) {
        // The ring takes one producer at a time; the drivers of this sink take turns here, and
        // drivers of other runtimes, with other sinks, never wait on it.
        std::lock_guard<std::mutex> guard(producers_);
        const bool stored = ring_.push(message, note);
        // armed_ is only read and written under producers_, which also orders it against arm().
        if (armed_ && ring_.size() >= wanted_) {
            armed_ = false;
            signalled_ = true;
            ready_->notify();
        }
        return stored;
    }

    /// Consumer side: makes the ready signal readable as soon as at least `wanted` records are
    /// queued (at once if they already are), and unreadable until then.
    void arm(std::size_t wanted) {
        if (ready_ == nullptr) return;
        std::lock_guard<std::mutex> guard(producers_);
        // Held against push(): a record pushed before this point is counted by the size below,
        // one pushed after finds armed_ set, so no record's arrival goes unsignalled.
        if (signalled_) {
            ready_->clear();  // read only when written: no system call on a quiet descriptor
            signalled_ = false;
        }
        if (ring_.size() >= wanted) {
            armed_ = false;
            signalled_ = true;
            ready_->notify();
        } else {
            armed_ = true;
            wanted_ = wanted;
        }
    }

    SensorBuffer& ring() const noexcept { return ring_; }
    /// Where drivers intern the field names of their notes; null while nobody reads notes, and
    /// then drivers skip the work of noting (a number's value costs as much as its copy).
    ShapeTable* shapes() const noexcept {
        return notes_requested_.load(std::memory_order_relaxed) ? shapes_ : nullptr;
    }
    /// Consumer side: from now on drivers note what they learn of each payload. Records pushed
    /// before drivers see the request carry no note, and are parsed by their consumer.
    void request_notes() noexcept { notes_requested_.store(true, std::memory_order_relaxed); }

private:
    SensorBuffer& ring_;
    ReadySignal* ready_;
    ShapeTable* shapes_;
    std::atomic<bool> notes_requested_;
    std::mutex producers_;
    bool armed_ = false;           // guarded by producers_
    std::size_t wanted_ = 1;       // guarded by producers_
    bool signalled_ = false;       // guarded by producers_: notified since the last clear
};

}  // namespace velto
