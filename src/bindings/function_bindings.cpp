// Module-level functions: the version text and the ring benchmark, which runs without the
// interpreter lock and can be interrupted.
#include <nanobind/nanobind.h>

#include "bindings/bindings.hpp"
#include "core/buffer_benchmark.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velto::bindings {

void init_functions(nb::module_& m) {
    m.def("version", [] { return nb::str(kVersion); }, "The module's version, such as \"0.1.0\".");
    m.def(
        "benchmark_buffer",
        [](std::uint64_t iterations) {
            BufferBenchmarkResult result;
            {
                // The ring is private to the call and the loop touches no Python object, so
                // other threads run meanwhile. Between slices the lock is taken back briefly to
                // run pending signal handlers: Ctrl-C raises KeyboardInterrupt within a slice.
                nb::gil_scoped_release unlocked;
                result = benchmark_buffer(iterations, [] {
                    nb::gil_scoped_acquire locked;
                    if (PyErr_CheckSignals() != 0) throw nb::python_error();
                });
            }
            nb::dict dict;
            dict["iterations"] = result.iterations;
            dict["push_time_us"] = result.push_time_us;
            dict["drain_time_us"] = result.drain_time_us;
            dict["push_rate_mhz"] = result.push_rate_mhz;
            dict["drain_rate_mhz"] = result.drain_rate_mhz;
            dict["messages_drained"] = result.messages_drained;
            return dict;
        },
        "iterations"_a,
        "Push ``iterations`` messages through a private ring and drain them: a dict with the\n"
        "times in microseconds and the rates in millions of messages per second. Runs without\n"
        "the interpreter lock; Ctrl-C interrupts it.");
}

}  // namespace velto::bindings
