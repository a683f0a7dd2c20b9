// DrainLoop as a Python class: the `velto run` loop's way to take messages from a runtime to
// JSON lines on a descriptor without the interpreter lock. pump() and finish() release the lock
// while they drain, format and write; the drain takes the runtime's own drain lock, so a
// get_messages() on another Python thread waits its turn instead of racing it.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/bindings.hpp"
#include "output/drain_loop.hpp"
#include "output/fd_output.hpp"
#include "output/json_lines_formatter.hpp"
#include "output/mqtt_output.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velto::bindings {

void raise_os_error(int error) {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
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
        "messages"_a);
    nb::class_<DrainLoop>(m, "DrainLoop")
        // The loop refers to the runtime: keep the runtime alive as long as the loop.
        .def(nb::init<VeltoRuntime&>(), "runtime"_a, nb::keep_alive<1, 2>())
        // Without a runtime: records come only through pump_records() (a replay).
        .def(nb::init<>())
        .def(
            "add_json_lines",
            [](DrainLoop& loop, int fd, std::size_t max_pending_bytes) {
                try {
                    loop.add_output(std::make_unique<FdOutput>(fd, max_pending_bytes));
                } catch (const std::system_error& exc) {
                    raise_os_error(exc.code().value());
                }
            },
            "fd"_a, "max_pending_bytes"_a = FdOutput::kDefaultMaxPendingBytes)
        // Connects to the broker before returning, without the interpreter lock; a broker that
        // cannot be reached or refuses the login raises ConnectionError with one line.
        .def(
            "add_mqtt",
            [](DrainLoop& loop, std::string host, int port, bool tls, std::string username,
               std::string password, std::string ca_file, std::string cert_file,
               std::string key_file, bool insecure, std::string client_id, std::string prefix,
               int qos, bool batch, std::size_t max_queued, double connect_timeout_s) {
                MqttSettings settings;
                settings.host = std::move(host);
                settings.port = port;
                settings.tls = tls;
                settings.username = std::move(username);
                settings.password = std::move(password);
                settings.ca_file = std::move(ca_file);
                settings.cert_file = std::move(cert_file);
                settings.key_file = std::move(key_file);
                settings.insecure = insecure;
                settings.client_id = std::move(client_id);
                settings.prefix = std::move(prefix);
                settings.qos = qos;
                settings.batch = batch;
                settings.max_queued = max_queued;
                settings.connect_timeout = std::chrono::milliseconds(
                    std::isfinite(connect_timeout_s) && connect_timeout_s > 0
                        ? static_cast<std::int64_t>(std::min(connect_timeout_s, 3600.0) * 1000)
                        : 0);
                std::unique_ptr<MqttOutput> output;
                try {
                    nb::gil_scoped_release unlocked;
                    output = std::make_unique<MqttOutput>(std::move(settings));
                } catch (const std::runtime_error& exc) {
                    if (dynamic_cast<const std::system_error*>(&exc) != nullptr) throw;
                    PyErr_SetString(PyExc_ConnectionError, exc.what());
                    throw nb::python_error();
                }
                loop.add_output(std::move(output));
            },
            "host"_a, "port"_a, "tls"_a = false, "username"_a = "", "password"_a = "",
            "ca_file"_a = "", "cert_file"_a = "", "key_file"_a = "", "insecure"_a = false,
            "client_id"_a = "", "prefix"_a = "velto", "qos"_a = 1, "batch"_a = false,
            "max_queued"_a = 100000, "connect_timeout_s"_a = 10.0)
        .def("pump",
             [](DrainLoop& loop) {
                 std::size_t drained = 0;
                 {
                     nb::gil_scoped_release unlocked;
                     drained = loop.pump();
                 }
                 // An output that failed has dropped what it held; the caller decides the rest.
                 if (const int error = loop.take_failure(); error != 0) raise_os_error(error);
                 return drained;
             })
        .def(
            "finish",
            [](DrainLoop& loop, double timeout_s) {
                const auto grace = std::chrono::milliseconds(
                    std::isfinite(timeout_s) && timeout_s > 0
                        ? static_cast<std::int64_t>(std::min(timeout_s, 3600.0) * 1000)
                        : 0);
                nb::gil_scoped_release unlocked;
                loop.finish(grace);
            },
            "timeout_s"_a)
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
        });
}

}  // namespace velto::bindings
