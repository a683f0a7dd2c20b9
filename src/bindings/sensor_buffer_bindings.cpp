// SensorBuffer as a Python class. The interpreter lock serialises every call, so a buffer used
// only from Python has one producer and one consumer at a time.
#include <nanobind/nanobind.h>

#include "bindings/bindings.hpp"
#include "core/sensor_buffer.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velto::bindings {

void init_sensor_buffer(nb::module_& m) {
    nb::class_<SensorBuffer>(m, "SensorBuffer")
        .def(nb::init<std::size_t>(), "capacity"_a = SensorBuffer::kSlotCount)
        .def("push", &SensorBuffer::push, "msg"_a)
        .def("drain",
             [](SensorBuffer& buffer) {
                 return drain_to_list([&buffer](auto&& sink) { buffer.drain_runs(sink); });
             })
        .def("size", &SensorBuffer::size)
        .def("empty", &SensorBuffer::empty)
        .def("total_pushed", &SensorBuffer::total_pushed)
        .def("total_dropped", &SensorBuffer::total_dropped)
        .def("stats", [](const SensorBuffer& buffer) {
            nb::dict dict;
            dict["size"] = buffer.size();
            dict["total_pushed"] = buffer.total_pushed();
            dict["total_dropped"] = buffer.total_dropped();
            return dict;
        });
}

}  // namespace velto::bindings
