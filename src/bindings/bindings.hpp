// Registration routines of the _velto_core module, one per binding file, called by the module
// entry in a fixed order, plus what several binding files share: the conversion every drain-like
// binding uses, the version text, seconds from Python as a bounded duration, and adding an output
// to a drain loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include <nanobind/nanobind.h>

#include "core/sensor_message.hpp"

// The build defines the version from the project's one version, in pyproject.toml.
#ifndef VELTO_VERSION
#error "VELTO_VERSION is defined by the build (CMakeLists.txt, from pyproject.toml's version)"
#endif

namespace velto {
class DrainLoop;
class Output;
class RecordTap;
class VeltoRuntime;
}  // namespace velto

namespace velto::bindings {

inline constexpr const char* kVersion = VELTO_VERSION;

void init_sensor_message(nanobind::module_& m);
void init_sensor_buffer(nanobind::module_& m);
void init_runtime(nanobind::module_& m);
void init_output(nanobind::module_& m);
void init_mqtt(nanobind::module_& m);
void init_view(nanobind::module_& m);
void init_tap(nanobind::module_& m);
void init_functions(nanobind::module_& m);
void init_constants(nanobind::module_& m);
void init_columns(nanobind::module_& m);
void init_logging(nanobind::module_& m);

/// Raises the OSError subclass Python has for `error` (BrokenPipeError for EPIPE, ...).
[[noreturn]] void raise_os_error(int error);

/// Appends one new, independent SensorMessage object per record to `list`, in order.
void append_messages(nanobind::list& list, std::span<const SensorMessage> records);

using MessageList = nanobind::typed<nanobind::list, SensorMessage>;
using ColumnBatches = nanobind::typed<nanobind::dict, nanobind::str, nanobind::object>;

/// The runtime's column, record and waiting methods (column_bindings.cpp).
ColumnBatches get_columns(VeltoRuntime& runtime);
nanobind::object get_records(VeltoRuntime& runtime);
std::size_t wait_for_records(VeltoRuntime& runtime, std::size_t min_messages,
                             std::optional<double> timeout);
int ready_fileno(VeltoRuntime& runtime);
/// RecordTap.take_split(): what the tap holds, split by source as split_records() splits an
/// array of records, without the array (column_bindings.cpp).
nanobind::list take_split(RecordTap& tap);

/// The NumPy structured dtype of SensorMessage: its fields at their offsets, 624 bytes a record,
/// with `payload_format` as the payload's NumPy format (tap_bindings.cpp).
nanobind::object sensor_record_dtype(nanobind::handle payload_format);
/// The dtype RecordTap.take() returns: the payload a 512-byte unsigned array. Built once.
nanobind::object record_dtype();

/// Runs `drain` with a sink that turns each run of ring slots straight into Python objects: no
/// intermediate vector, and a run is handed back to the producer only once its objects exist.
template <typename Drain>
MessageList drain_to_list(Drain&& drain) {
    MessageList list;
    drain([&list](std::span<const SensorMessage> run) { append_messages(list, run); });
    return list;
}

/// A time in seconds from Python as milliseconds: NaN, zero and below give 0, and it is capped
/// at an hour, so no value overflows the conversion.
std::chrono::milliseconds bounded_milliseconds(double seconds);

/// Adds `output` to `loop` and returns its position among the loop's outputs: its entry in
/// DrainLoop.stats()["outputs"].
std::size_t add_output(DrainLoop& loop, std::unique_ptr<Output> output);

}  // namespace velto::bindings
