// SensorBuffer as a Python class. The interpreter lock serialises every call, so a buffer used
// only from Python has one producer and one consumer at a time.
#include <nanobind/nanobind.h>

#include "bindings/bindings.hpp"
#include "core/sensor_buffer.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velto::bindings {

// Registers SensorBuffer on `m`. Each Python method forwards to the one C++ buffer behind the
// object, so size(), empty() and the counters report its state at the moment of the call.
void init_sensor_buffer(nb::module_& m) {
    nb::class_<SensorBuffer>(
        m, "SensorBuffer",
        "The lock-free ring of 16384 SensorMessage slots (at most 16383 queued) that the\n"
        "drivers publish into, usable on its own: push() copies a message in, drain() takes\n"
        "every queued message out, oldest first. A full ring refuses the new message and\n"
        "counts it in total_dropped().")
        .def(nb::init<std::size_t>(), "capacity"_a = SensorBuffer::kSlotCount,
             "An empty ring. ``capacity`` is accepted and ignored: the ring always has 16384\n"
             "slots.")
        .def("push", nb::overload_cast<const SensorMessage&>(&SensorBuffer::push), "msg"_a,
             "Copy ``msg`` into the ring; False (and total_dropped() + 1) when it is full.")
        .def(
            "drain",
            [](SensorBuffer& buffer) {
                // drain_to_list receives a callable rather than the records: the callable hands
                // drain_to_list's sink to this buffer's drain_runs, and the buffer is captured by
                // reference for the call.
                return drain_to_list([&buffer](auto&& sink) { buffer.drain_runs(sink); });
            },
            "Take every queued message out, oldest first, as new SensorMessage objects.")
        .def("size", &SensorBuffer::size,
             "Messages queued now (a snapshot: a producer may add more at once).")
        .def("empty", &SensorBuffer::empty, "Whether no message is queued now (a snapshot).")
        .def("total_pushed", &SensorBuffer::total_pushed,
             "Messages accepted since the ring was made.")
        .def("total_dropped", &SensorBuffer::total_dropped,
             "Messages refused because the ring was full, since it was made.")
        .def(
            "stats",
            [](const SensorBuffer& buffer) {
                // The three counters are read one after another, not as one snapshot. With a
                // producer pushing meanwhile they may disagree: size can be read before a push and
                // total_pushed after it.
                nb::dict dict;
                dict["size"] = buffer.size();
                dict["total_pushed"] = buffer.total_pushed();
                dict["total_dropped"] = buffer.total_dropped();
                return dict;
            },
            "size, total_pushed and total_dropped as a dict.")
        .def("__repr__", [](const SensorBuffer& buffer) {
            // The placeholders are filled in order: queued from size(), then pushed, then dropped.
            // As in stats(), each value is read separately.
            return nb::str("<SensorBuffer queued={} pushed={} dropped={}>")
                .format(buffer.size(), buffer.total_pushed(), buffer.total_dropped());
        });
}

}  // namespace velto::bindings
