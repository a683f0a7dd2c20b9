// VeltoRuntime as a Python class. Every method runs with the interpreter lock held, except that
// stop() and __exit__ release it while they join the worker threads (which never call into
// Python), so other Python threads run on during a stop, and write() releases it while it sends.
#include <cstdint>
#include <span>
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
    nb::class_<VeltoRuntime>(m, "VeltoRuntime",
                             "Reads the configured sources on worker threads into one ring.\n\n"
                             "Built from a JSON configuration text; start() (or entering a\n"
                             "``with`` block) starts one driver per source, get_messages() drains\n"
                             "what they read, stop() ends them.")
        // The std::string caster takes str only (bytes are refused) and hands over its UTF-8.
        .def(nb::init<const std::string&>(), "config_json"_a,
             "Parse ``config_json`` (a JSON text with a \"sources\" array) and create the ring\n"
             "and the shared-memory region. A text that does not parse is logged and leaves no\n"
             "sources; nothing is checked beyond that (velto.open() and ``velto check`` check\n"
             "a configuration against the schema first).")
        .def("start", &VeltoRuntime::start,
             "Build and start one driver per source entry, each on a worker thread of its own.\n"
             "An entry or option of the wrong type raises; sources before it keep running.")
        .def("stop", &VeltoRuntime::stop, nb::call_guard<nb::gil_scoped_release>(),
             "Stop every driver and join its thread (the interpreter lock is released\n"
             "meanwhile). Messages still queued stay for the next get_messages(). Safe to call\n"
             "twice or before start(). Returns the stopped drivers' statistics as a JSON array,\n"
             "read after their threads were joined.")
        .def(
            "get_messages",
            [](VeltoRuntime& runtime) {
                return drain_to_list([&runtime](auto&& sink) { runtime.get_messages(sink); });
            },
            "Drain the ring: every message queued now, oldest first (at most 16383), each an\n"
            "independent copy. The first 105 also go to the shared-memory region.")
        .def("get_stats", &VeltoRuntime::get_stats,
             "The statistics as JSON text: the ring's counts and one object per driver\n"
             "(serial drivers count \"raw_lines\", every driver \"payloads_cut\").")
        .def(
            "write",
            [](const VeltoRuntime& runtime, const std::string& source_id, nb::bytes data) {
                // The bytes object stays referenced by the caller for the whole call, so its
                // buffer outlives the unlocked write.
                const std::span<const std::uint8_t> bytes(
                    reinterpret_cast<const std::uint8_t*>(data.c_str()), data.size());
                nb::gil_scoped_release unlocked;
                return runtime.write(source_id, bytes);
            },
            "source_id"_a, "data"_a,
            "Send ``data`` to the serial port of the running source ``source_id``.\n\n"
            "Returns the number of bytes written (all of them). Safe from any thread; the\n"
            "interpreter lock is released while it sends. ValueError when no running source\n"
            "has that id or it is not serial; RuntimeError when its port is not open now, the\n"
            "write fails, or the port takes no byte for 2 s (flow control holding it).")
        // `with VeltoRuntime(...) as rt` binds rt to the very object the call created.
        .def(
            "__enter__",
            [](nb::pointer_and_handle<VeltoRuntime> self) {
                self.p->start();
                return nb::typed<nb::object, VeltoRuntime>(nb::borrow(self.h));
            },
            "start(), then the runtime itself.")
        // Returns None, so an exception raised in the block propagates once the drivers stopped.
        .def(
            "__exit__",
            [](VeltoRuntime& runtime, nb::object, nb::object, nb::object) {
                nb::gil_scoped_release released;
                runtime.stop();
            },
            nb::arg().none(), nb::arg().none(), nb::arg().none(),
            "stop(); an exception raised in the block goes on once the drivers stopped.")
        .def("__repr__",
             [](const VeltoRuntime& runtime) {
                 const VeltoRuntime::Census census = runtime.census();
                 return nb::str("<VeltoRuntime sources={} running={} queued={}>")
                     .format(census.sources, census.running, census.queued);
             })
        // Columns, records in bulk and waiting: column_bindings.cpp.
        .def("get_columns", &get_columns, nb::sig("def get_columns(self) -> dict[str, ColumnBatch]"),
             "Drain the ring like get_messages() and parse each JSON payload once, without the\n"
             "interpreter lock: a dict from source id (in order of first appearance) to a\n"
             "ColumnBatch of NumPy columns over the C++ buffers.")
        .def("get_records", &get_records,
             nb::sig("def get_records(self) -> numpy.typing.NDArray[numpy.void]"), "Drain the ring into one NumPy structured array with the record layout (source_id\n"
             "S64, protocol S32, timestamp f8, payload V512, payload_size u4), copied once.")
        .def("wait", &wait_for_records, "min_messages"_a = 1, "timeout"_a.none() = nb::none(),
             "Wait without the interpreter lock until ``min_messages`` records are queued\n"
             "(returns how many are) or ``timeout`` seconds pass (returns 0); Ctrl-C raises\n"
             "KeyboardInterrupt within 100 ms.")
        .def("fileno", &ready_fileno, "An eventfd that polls readable while records are queued, for selectors and\n"
             "asyncio (velto.aio builds on it).");
}

}  // namespace velto::bindings
