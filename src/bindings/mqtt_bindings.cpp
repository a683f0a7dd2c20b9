// The MQTT output's settings as a Python class, and DrainLoop.add_mqtt to put a broker behind a
// drain loop. The class binds the C++ struct itself: its fields are read-write properties and the
// keyword constructor's defaults are those of a default-constructed MqttSettings.
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bindings/bindings.hpp"
#include "output/drain_loop.hpp"
#include "output/mqtt_output.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velto::bindings {

void init_mqtt(nb::module_& m) {
    const MqttSettings defaults;
    nb::class_<MqttSettings>(m, "MqttSettings")
        .def(
            "__init__",
            [](MqttSettings* self, std::string host, int port, bool tls, std::string username,
               std::string password, std::string ca_file, std::string cert_file,
               std::string key_file, bool insecure, std::string client_id, std::string prefix,
               int qos, bool batch, std::size_t max_queued, std::size_t max_queued_bytes,
               int keepalive_s,
               double connect_timeout_s) {
                MqttSettings* settings = new (self) MqttSettings();
                settings->host = std::move(host);
                settings->port = port;
                settings->tls = tls;
                settings->username = std::move(username);
                settings->password = std::move(password);
                settings->ca_file = std::move(ca_file);
                settings->cert_file = std::move(cert_file);
                settings->key_file = std::move(key_file);
                settings->insecure = insecure;
                settings->client_id = std::move(client_id);
                settings->prefix = std::move(prefix);
                settings->qos = qos;
                settings->batch = batch;
                settings->max_queued = max_queued;
                settings->max_queued_bytes = max_queued_bytes;
                settings->keepalive_s = keepalive_s;
                settings->connect_timeout = bounded_milliseconds(connect_timeout_s);
            },
            nb::kw_only(), "host"_a = defaults.host, "port"_a = defaults.port,
            "tls"_a = defaults.tls, "username"_a = defaults.username,
            "password"_a = defaults.password, "ca_file"_a = defaults.ca_file,
            "cert_file"_a = defaults.cert_file, "key_file"_a = defaults.key_file,
            "insecure"_a = defaults.insecure, "client_id"_a = defaults.client_id,
            "prefix"_a = defaults.prefix, "qos"_a = defaults.qos, "batch"_a = defaults.batch,
            "max_queued"_a = defaults.max_queued,
            "max_queued_bytes"_a = defaults.max_queued_bytes, "keepalive_s"_a = defaults.keepalive_s,
            "connect_timeout_s"_a =
                std::chrono::duration<double>(defaults.connect_timeout).count())
        .def_rw("host", &MqttSettings::host)
        .def_rw("port", &MqttSettings::port)
        .def_rw("tls", &MqttSettings::tls)
        .def_rw("username", &MqttSettings::username)
        .def_rw("password", &MqttSettings::password)
        .def_rw("ca_file", &MqttSettings::ca_file)
        .def_rw("cert_file", &MqttSettings::cert_file)
        .def_rw("key_file", &MqttSettings::key_file)
        .def_rw("insecure", &MqttSettings::insecure)
        .def_rw("client_id", &MqttSettings::client_id)
        .def_rw("prefix", &MqttSettings::prefix)
        .def_rw("qos", &MqttSettings::qos)
        .def_rw("batch", &MqttSettings::batch)
        .def_rw("max_queued", &MqttSettings::max_queued)
        .def_rw("max_queued_bytes", &MqttSettings::max_queued_bytes)
        .def_rw("keepalive_s", &MqttSettings::keepalive_s)
        // In seconds, as everywhere in Python; held as milliseconds, within 0 to an hour.
        .def_prop_rw(
            "connect_timeout_s",
            [](const MqttSettings& settings) {
                return std::chrono::duration<double>(settings.connect_timeout).count();
            },
            [](MqttSettings& settings, double seconds) {
                settings.connect_timeout = bounded_milliseconds(seconds);
            });

    // A method of DrainLoop, registered here so that the broker stays in files of its own.
    // Connects to the broker before returning, without the interpreter lock; a broker that cannot
    // be reached or refuses the login raises ConnectionError with one line.
    nb::handle drain_loop = nb::type<DrainLoop>();
    nb::cpp_function_def<DrainLoop>(
        [](DrainLoop& loop, const MqttSettings& settings) {
            // Copied with the interpreter lock held: Python may change `settings` meanwhile.
            MqttSettings copy = settings;
            std::unique_ptr<MqttOutput> output;
            try {
                nb::gil_scoped_release unlocked;
                output = std::make_unique<MqttOutput>(std::move(copy));
            } catch (const std::runtime_error& exc) {
                if (dynamic_cast<const std::system_error*>(&exc) != nullptr) throw;
                PyErr_SetString(PyExc_ConnectionError, exc.what());
                throw nb::python_error();
            }
            return add_output(loop, std::move(output));
        },
        nb::scope(drain_loop), nb::name("add_mqtt"), nb::is_method(), "settings"_a);
}

}  // namespace velto::bindings
