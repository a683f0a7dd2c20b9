// VeltoRuntime as a Python class. Every method runs with the interpreter lock held, except that
// stop() and __exit__ release it while they join the worker threads (which never call into
// Python), so other Python threads run on during a stop.
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings/bindings.hpp"
#include "runtime/velto_runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velto::bindings {

void init_runtime(nb::module_& m) {
    nb::class_<VeltoRuntime>(m, "VeltoRuntime")
        // The std::string caster takes str only (bytes are refused) and hands over its UTF-8.
        .def(nb::init<const std::string&>(), "config_json"_a)
        .def("start", &VeltoRuntime::start)
        .def("stop", &VeltoRuntime::stop, nb::call_guard<nb::gil_scoped_release>())
        .def("get_messages",
             [](VeltoRuntime& runtime) {
                 return drain_to_list([&runtime](auto&& sink) { runtime.get_messages(sink); });
             })
        .def("get_stats", &VeltoRuntime::get_stats)
        // `with VeltoRuntime(...) as rt` binds rt to the very object the call created.
        .def("__enter__",
             [](nb::pointer_and_handle<VeltoRuntime> self) {
                 self.p->start();
                 return nb::typed<nb::object, VeltoRuntime>(nb::borrow(self.h));
             })
        // Returns None, so an exception raised in the block propagates once the drivers stopped.
        .def(
            "__exit__",
            [](VeltoRuntime& runtime, nb::object, nb::object, nb::object) {
                nb::gil_scoped_release released;
                runtime.stop();
            },
            nb::arg().none(), nb::arg().none(), nb::arg().none())
        // Columns, records in bulk and waiting: column_bindings.cpp.
        .def("get_columns", &get_columns,
             nb::sig("def get_columns(self) -> dict[str, ColumnBatch]"))
        .def("get_records", &get_records,
             nb::sig("def get_records(self) -> numpy.typing.NDArray[numpy.void]"))
        .def("wait", &wait_for_records, "min_messages"_a = 1, "timeout"_a.none() = nb::none())
        .def("fileno", &ready_fileno);
}

}  // namespace velto::bindings
