// DrainLoop as a Python class: the `velto run` loop's way to take messages from a runtime to its
// outputs (JSON lines on a descriptor here; the broker and the view in files of their own)
// without the interpreter lock. Each add_* returns the new output's position in stats()["outputs"].
// pump() and finish() release the lock while they drain, format and write; the drain takes the
// runtime's own drain lock, so a get_messages() on another Python thread waits its turn instead
// of racing it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/bindings.hpp"
#include "output/drain_loop.hpp"
#ifndef _WIN32
#include "output/fd_output.hpp"
#endif
#include "json/json_lines_formatter.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velto::bindings {

void raise_os_error(int error) {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
}

std::chrono::milliseconds bounded_milliseconds(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, 3600.0) * 1000));
}

std::size_t add_output(DrainLoop& loop, std::unique_ptr<Output> output) {
    const std::size_t position = loop.output_counters().size();
    loop.add_output(std::move(output));
    return position;
}

void init_output(nb::module_& m) {
    // The C++ formatter on its own: the lines a DrainLoop writes for these messages, as bytes.
    m.def(
        "format_json_lines",
        [](const std::vector<SensorMessage>& messages) {
            JsonLinesFormatter formatter;
            std::string lines;
            for (const SensorMessage& msg : messages) formatter.append_line(msg, lines);
            return nb::bytes(lines.data(), lines.size());
        },
        "messages"_a,
        "The JSON lines a DrainLoop writes for ``messages``, as bytes: one line per message,\n"
        "the payload as JSON when it is JSON, otherwise as base64 in \"payload_base64\".");
    nb::class_<DrainLoop>(
        m, "DrainLoop",
        "Takes a runtime's messages to its outputs without the interpreter lock: each pump()\n"
        "drains the ring once and hands the batch to every output added (JSON lines on a\n"
        "descriptor, an MQTT broker, the live view). An output that falls behind drops and\n"
        "counts; it never holds up the drain.")
        // The loop refers to the runtime: keep the runtime alive as long as the loop.
        .def(nb::init<VeltoRuntime&>(), "runtime"_a, nb::keep_alive<1, 2>(),
             "A loop with no outputs yet, draining ``runtime`` (kept alive by the loop).")
        // Without a runtime: records come only through pump_records() (a replay).
        .def(nb::init<>(), "A loop with no runtime: records come only through pump_records().")
#ifndef _WIN32
        // JSON lines to a descriptor are Linux-only (POSIX descriptors and poll()).
        .def(
            "add_json_lines",
            [](DrainLoop& loop, int fd, std::size_t max_pending_bytes) {
                std::unique_ptr<FdOutput> output;
                try {
                    output = std::make_unique<FdOutput>(fd, max_pending_bytes);
                } catch (const std::system_error& exc) {
                    raise_os_error(exc.code().value());
                }
                return add_output(loop, std::move(output));
            },
            "fd"_a, "max_pending_bytes"_a = FdOutput::kDefaultMaxPendingBytes,
            "Write every message as one JSON line to descriptor ``fd`` (a duplicate is kept;\n"
            "the caller's stays its own). Beyond ``max_pending_bytes`` waiting for a slow\n"
            "reader, whole lines are dropped and counted. Returns the output's position in\n"
            "stats()[\"outputs\"].")
#endif
        .def(
            "pump",
            [](DrainLoop& loop) {
                std::size_t drained = 0;
                {
                    nb::gil_scoped_release unlocked;
                    drained = loop.pump();
                }
                // An output that failed has dropped what it held; the caller decides the rest.
                if (const int error = loop.take_failure(); error != 0) raise_os_error(error);
                return drained;
            },
            "Drain the runtime once into every output; returns the messages drained. Raises\n"
            "the OSError of an output whose writes failed (BrokenPipeError: its reader left).")
        .def(
            "finish",
            [](DrainLoop& loop, double timeout_s) {
                const auto grace = bounded_milliseconds(timeout_s);
                nb::gil_scoped_release unlocked;
                loop.finish(grace);
            },
            "timeout_s"_a,
            "Give the outputs up to ``timeout_s`` seconds (at most an hour) to pass on what they\n"
            "still hold, without the interpreter lock.")
        .def("stats", [](const DrainLoop& loop) {
            nb::dict sources;
            for (const auto& [id, count] : loop.drained_by_source()) {
                // Shown as Python shows a text field it cannot decode strictly.
                PyObject* key = PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()),
                                                     "replace");
                if (key == nullptr) throw nb::python_error();
                sources[nb::steal(key)] = count;
            }
            nb::list outputs;
            for (const auto& counters : loop.output_counters()) {
                nb::dict entry;
                entry["records_written"] = counters.records_written;
                entry["records_dropped"] = counters.records_dropped;
                entry["bytes_written"] = counters.bytes_written;
                entry["error"] = counters.error;
                outputs.append(entry);
            }
            const auto details = loop.output_details();
            for (std::size_t i = 0; i < details.size(); ++i) {
                nb::dict entry = nb::cast<nb::dict>(outputs[i]);
                for (const auto& [name, value] : details[i]) entry[name.c_str()] = value;
            }
            nb::dict stats;
            stats["drained"] = loop.drained();
            stats["sources"] = sources;
            stats["outputs"] = outputs;
            return stats;
        },
        "\"drained\" (messages in all), \"sources\" (messages per source id) and \"outputs\"\n"
        "(one dict of counters per output, in the order they were added).");
}

}  // namespace velto::bindings
