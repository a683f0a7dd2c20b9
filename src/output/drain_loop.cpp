/*
 * Runs records from a runtime, or from the caller, to every added output, under one mutex that
 * each call here takes. pump() drains through the runtime's callback, and pump_records() and
 * pump_built() go through pump_locked(). Either way write_run() formats each run once into the
 * shared scratch, hands it to every output and counts its records per source. Flushing follows
 * each pump. take_failure() uses failure_taken_, kept index for index with outputs_.
 */
#include "output/drain_loop.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace velto {

void DrainLoop::add_output(std::unique_ptr<Output> output) {
    const std::lock_guard lock(mutex_);
    outputs_.push_back(std::move(output));
    // Grows with outputs_ so that index i in take_failure() always names output i.
    failure_taken_.push_back(false);
}

std::size_t DrainLoop::pump() {
    const std::lock_guard lock(mutex_);
    if (runtime_ == nullptr) return 0;
    const std::size_t drained =
        runtime_->get_messages([this](std::span<const SensorMessage> run) { write_run(run); });
    drained_ += drained;
    for (const auto& output : outputs_) output->flush();
    return drained;
}

std::size_t DrainLoop::pump_records(std::span<const SensorMessage> records) {
    const std::lock_guard lock(mutex_);
    return pump_locked(records);
}

std::size_t DrainLoop::pump_locked(std::span<const SensorMessage> records) {
    // An empty batch skips formatting, yet outputs are still flushed and the call returns 0.
    if (!records.empty()) write_run(records);
    drained_ += records.size();
    for (const auto& output : outputs_) output->flush();
    return records.size();
}

void DrainLoop::write_run(std::span<const SensorMessage> run) {
    // Without outputs nothing is formatted, so lines_formatted_ stays behind drained_.
    if (!outputs_.empty()) {
        run_.assign(run, formatter_);
        lines_formatted_ += run.size();
        for (const auto& output : outputs_) output->write(run_);
    }
    count_sources(run);
}

void DrainLoop::count_sources(std::span<const SensorMessage> run) {
    // Records of one source mostly come in runs: a run is counted with one lookup.
    for (std::size_t i = 0; i < run.size();) {
        std::size_t j = i + 1;
        // Example: ids A,A,B,A make three lookups: A gets 2, B gets 1, then A gets 1 more.
        while (j < run.size() && std::memcmp(run[j].source_id, run[i].source_id,
                                             sizeof run[i].source_id) == 0) {
            ++j;
        }
        sources_.at(run[i].source_id_text()) += j - i;
        i = j;
    }
}

void DrainLoop::finish(std::chrono::milliseconds grace) {
    const std::lock_guard lock(mutex_);
    // One deadline for all: the outputs finish one after the other within the same grace.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (const auto& output : outputs_) {
        // Example: with a 500 ms grace, an output that takes 400 ms leaves about 100 ms to the
        // next.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed, later outputs get zero rather than a negative grace.
        output->finish(std::max(left, std::chrono::milliseconds(0)));
    }
}

std::uint64_t DrainLoop::drained() const {
    const std::lock_guard lock(mutex_);
    return drained_;
}

std::uint64_t DrainLoop::lines_formatted() const {
    const std::lock_guard lock(mutex_);
    return lines_formatted_;
}

std::vector<OutputCounters> DrainLoop::output_counters() const {
    const std::lock_guard lock(mutex_);
    std::vector<OutputCounters> counters;
    for (const auto& output : outputs_) counters.push_back(output->counters());
    return counters;
}

std::vector<std::vector<std::pair<std::string, std::uint64_t>>> DrainLoop::output_details() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::vector<std::pair<std::string, std::uint64_t>>> details;
    for (const auto& output : outputs_) details.push_back(output->details());
    return details;
}

std::vector<std::pair<std::string, std::uint64_t>> DrainLoop::drained_by_source() const {
    const std::lock_guard lock(mutex_);
    return sources_.entries();
}

int DrainLoop::take_failure() {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
        const int error = outputs_[i]->counters().error;
        // Each failing output is reported once; its error stays in its counters, so later calls
        // move on to the next unreported one.
        if (error != 0 && !failure_taken_[i]) {
            failure_taken_[i] = true;
            return error;
        }
    }
    return 0;
}

}  // namespace velto
