// The loop that takes a runtime's messages to its outputs: each pump() drains at most one ring's
// worth, formats each drained record's JSON line once, hands the records with their lines to
// every output, flushes them, and counts the records per source. A loop without a runtime takes
// its records from the caller instead (pump_records(): a replay). It holds no Python, so the binding runs it without the interpreter lock. Owned by whoever drains
// (the `velto run` loop); pump(), finish() and the statistics may be called from any thread,
// and a mutex makes them take turns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "json/formatted_run.hpp"
#include "json/json_lines_formatter.hpp"
#include "output/output.hpp"
#include "output/source_table.hpp"
#include "runtime/velto_runtime.hpp"

namespace velto {

class DrainLoop {
public:
    /// `runtime` must outlive the loop.
    explicit DrainLoop(VeltoRuntime& runtime) : runtime_(&runtime) {}
    /// A loop fed only through pump_records().
    DrainLoop() = default;
    DrainLoop(const DrainLoop&) = delete;
    DrainLoop& operator=(const DrainLoop&) = delete;

    void add_output(std::unique_ptr<Output> output);

    /// One drain of at most one ring's worth through every output; returns the records drained.
    std::size_t pump();
    /// The same for records the caller supplies (in order, as one batch); returns their number.
    std::size_t pump_records(std::span<const SensorMessage> records);
    /// The same for `count` records that `fill` builds in place (handed to it zeroed, as a
    /// std::span<SensorMessage>). They live in scratch the loop keeps between calls, so a
    /// replay that pumps chunk after chunk touches fresh memory once, not once per chunk.
    template <class Fill>
    std::size_t pump_built(std::size_t count, Fill&& fill) {
        const std::lock_guard lock(mutex_);
        // Zeroed: the bytes past a payload and its texts read as in a drained record.
        built_.assign(count, SensorMessage{});
        fill(std::span<SensorMessage>(built_));
        return pump_locked(built_);
    }
    /// Gives every output up to `grace` to pass on what it holds (see Output::finish).
    void finish(std::chrono::milliseconds grace);

    /// Snapshots.
    std::uint64_t drained() const;
    std::vector<OutputCounters> output_counters() const;
    /// Each output's own further counters (Output::details), in the order of add_output().
    std::vector<std::vector<std::pair<std::string, std::uint64_t>>> output_details() const;
    /// Lines formatted so far: one per drained record while there are outputs, none without.
    std::uint64_t lines_formatted() const;
    /// Records drained per source id, in the order the ids first came.
    std::vector<std::pair<std::string, std::uint64_t>> drained_by_source() const;
    /// The first output failure not yet taken (an errno), once; 0 when there is none.
    int take_failure();

private:
    std::size_t pump_locked(std::span<const SensorMessage> records);
    // Formats `run` once and hands it to every output (none: only counted).
    void write_run(std::span<const SensorMessage> run);
    void count_sources(std::span<const SensorMessage> run);

    VeltoRuntime* runtime_ = nullptr;  // none: a loop fed by pump_records()
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Output>> outputs_;
    std::vector<bool> failure_taken_;
    SourceTable<std::uint64_t> sources_;  // records drained per source id
    std::uint64_t drained_ = 0;
    // The drain's scratch: the formatter and the current run's lines, reused from run to run.
    JsonLinesFormatter formatter_;
    FormattedRun run_;
    std::uint64_t lines_formatted_ = 0;
    std::vector<SensorMessage> built_;  // pump_built()'s records, reused from call to call
};

}  // namespace velto
