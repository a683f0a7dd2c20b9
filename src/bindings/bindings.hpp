// Registration routines of the _velto_core module, one per binding file, called by the module
// entry in a fixed order, plus the conversion that every drain-like binding shares.
#pragma once

#include <span>

#include <nanobind/nanobind.h>

#include "core/sensor_message.hpp"

namespace velto::bindings {

void init_sensor_message(nanobind::module_& m);
void init_sensor_buffer(nanobind::module_& m);
void init_runtime(nanobind::module_& m);
void init_output(nanobind::module_& m);
void init_view(nanobind::module_& m);
void init_tap(nanobind::module_& m);
void init_functions(nanobind::module_& m);

/// Raises the OSError subclass Python has for `error` (BrokenPipeError for EPIPE, ...).
[[noreturn]] void raise_os_error(int error);

/// Appends one new, independent SensorMessage object per record to `list`, in order.
void append_messages(nanobind::list& list, std::span<const SensorMessage> records);

using MessageList = nanobind::typed<nanobind::list, SensorMessage>;

/// Runs `drain` with a sink that turns each run of ring slots straight into Python objects: no
/// intermediate vector, and a run is handed back to the producer only once its objects exist.
template <typename Drain>
MessageList drain_to_list(Drain&& drain) {
    MessageList list;
    drain([&list](std::span<const SensorMessage> run) { append_messages(list, run); });
    return list;
}

}  // namespace velto::bindings
