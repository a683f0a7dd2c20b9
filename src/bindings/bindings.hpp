// Registration routines of the _velto_core module, one per binding file, called by the module
// entry in a fixed order, plus the conversion that every drain-like binding shares.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include <nanobind/nanobind.h>

#include "core/sensor_message.hpp"

namespace velto {
class VeltoRuntime;
}

namespace velto::bindings {

void init_sensor_message(nanobind::module_& m);
void init_sensor_buffer(nanobind::module_& m);
void init_runtime(nanobind::module_& m);
void init_output(nanobind::module_& m);
void init_view(nanobind::module_& m);
void init_functions(nanobind::module_& m);
void init_columns(nanobind::module_& m);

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

/// Runs `drain` with a sink that turns each run of ring slots straight into Python objects: no
/// intermediate vector, and a run is handed back to the producer only once its objects exist.
template <typename Drain>
MessageList drain_to_list(Drain&& drain) {
    MessageList list;
    drain([&list](std::span<const SensorMessage> run) { append_messages(list, run); });
    return list;
}

}  // namespace velto::bindings
