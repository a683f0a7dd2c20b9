// The MQTT output's settings as a Python class, and DrainLoop.add_mqtt to put a broker behind a
// drain loop. The class binds the C++ struct itself: its fields are read-write properties and the
// keyword constructor's defaults are those of a default-constructed MqttSettings.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bindings/bindings.hpp"
#include "output/drain_loop.hpp"
#include "output/mqtt_output.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velto::bindings {

namespace {

// What the connecting thread hands back: the output, or why there is none.
struct PendingConnect {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;  // mutex held
    std::unique_ptr<MqttOutput> output;
    std::exception_ptr error;
};

constexpr auto kSignalCheckPeriod = std::chrono::milliseconds(20);

// Builds the output, which connects and waits for the broker's answer (up to the settings'
// connect timeout), on a thread of its own, while the calling thread waits in short slices
// without the interpreter lock and runs Python's signal handlers between them: Ctrl-C at a
// broker that accepts and never answers ends the wait within a slice. A handler that raises
// leaves this call with its exception; the connecting thread then runs on, detached, until its
// own timeout and destroys what it made. It touches nothing but the state it shares with this
// call, so it cannot outlive anything it uses.
std::unique_ptr<MqttOutput> connect(MqttSettings settings) {
    auto pending = std::make_shared<PendingConnect>();
    std::thread([pending, settings = std::move(settings)]() mutable {
        std::unique_ptr<MqttOutput> output;
        std::exception_ptr error;
        try {
            output = std::make_unique<MqttOutput>(std::move(settings));
        } catch (...) {
            error = std::current_exception();
        }
        const std::lock_guard lock(pending->mutex);
        pending->output = std::move(output);
        pending->error = error;
        pending->done = true;
        pending->done_changed.notify_all();
    }).detach();
    for (;;) {
        bool done = false;
        {
            nb::gil_scoped_release unlocked;
            std::unique_lock lock(pending->mutex);
            done = pending->done_changed.wait_for(lock, kSignalCheckPeriod,
                                                  [&pending] { return pending->done; });
        }
        if (done) break;
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    const std::lock_guard lock(pending->mutex);
    if (pending->error) std::rethrow_exception(pending->error);
    return std::move(pending->output);
}

}  // namespace

void init_mqtt(nb::module_& m) {
    const MqttSettings defaults;
    nb::class_<MqttSettings>(
        m, "MqttSettings",
        "Where and how DrainLoop.add_mqtt() publishes: the broker, the login, TLS, the topic\n"
        "prefix (topics are <prefix>/<source_id>), the quality of service and the queue kept\n"
        "while the broker is away. Every field is also a keyword of the constructor.")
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
                std::chrono::duration<double>(defaults.connect_timeout).count(),
            "Settings with the given fields; the others keep their defaults.")
        .def_rw("host", &MqttSettings::host, "The broker's host name or address.")
        .def_rw("port", &MqttSettings::port, "The broker's TCP port (1883, or 8883 with TLS).")
        .def_rw("tls", &MqttSettings::tls, "Connect with TLS (mqtts://).")
        .def_rw("username", &MqttSettings::username, "Login name; empty for none.")
        .def_rw("password", &MqttSettings::password, "Login password; empty for none.")
        .def_rw("ca_file", &MqttSettings::ca_file,
                "PEM certificates to trust instead of the system's trust store.")
        .def_rw("cert_file", &MqttSettings::cert_file,
                "Client certificate (PEM), together with key_file.")
        .def_rw("key_file", &MqttSettings::key_file, "The client certificate's key (PEM).")
        .def_rw("insecure", &MqttSettings::insecure,
                "Do not verify the broker's certificate and host name.")
        .def_rw("client_id", &MqttSettings::client_id,
                "MQTT client id; empty lets the client library choose one.")
        .def_rw("prefix", &MqttSettings::prefix, "Topic prefix: topics are <prefix>/<source_id>.")
        .def_rw("qos", &MqttSettings::qos, "Quality of service, 0 or 1.")
        .def_rw("batch", &MqttSettings::batch,
                "One message per source per drain, holding a JSON array of its records.")
        .def_rw("max_queued", &MqttSettings::max_queued,
                "Messages kept while the broker is away or slow; beyond it the oldest waiting\n"
                "are dropped.")
        .def_rw("max_queued_bytes", &MqttSettings::max_queued_bytes,
                "Bytes of messages kept while the broker is away or slow; beyond it the oldest\n"
                "waiting are dropped.")
        .def_rw("keepalive_s", &MqttSettings::keepalive_s,
                "Seconds between keep-alive pings to the broker.")
        // In seconds, as everywhere in Python; held as milliseconds, within 0 to an hour.
        .def_prop_rw(
            "connect_timeout_s",
            [](const MqttSettings& settings) {
                return std::chrono::duration<double>(settings.connect_timeout).count();
            },
            [](MqttSettings& settings, double seconds) {
                settings.connect_timeout = bounded_milliseconds(seconds);
            },
            "How long the first connection may take, in seconds (0 to an hour).");

    // A method of DrainLoop, registered here so that the broker stays in files of its own.
    // Connects to the broker before returning; a broker that cannot be reached or refuses the
    // login raises ConnectionError with one line. The wait can be interrupted (see connect()).
    nb::handle drain_loop = nb::type<DrainLoop>();
    nb::cpp_function_def<DrainLoop>(
        [](DrainLoop& loop, const MqttSettings& settings) {
            // Copied with the interpreter lock held: Python may change `settings` meanwhile.
            std::unique_ptr<MqttOutput> output;
            try {
                output = connect(MqttSettings(settings));
            } catch (const std::runtime_error& exc) {
                if (dynamic_cast<const std::system_error*>(&exc) != nullptr) throw;
                PyErr_SetString(PyExc_ConnectionError, exc.what());
                throw nb::python_error();
            }
            return add_output(loop, std::move(output));
        },
        nb::scope(drain_loop), nb::name("add_mqtt"), nb::is_method(), "settings"_a,
        "Publish every drained message to the broker of ``settings``; connects before it\n"
        "returns (ConnectionError with one line when the broker cannot be reached or refuses\n"
        "the login). Returns the output's position in stats()[\"outputs\"].");
}

}  // namespace velto::bindings
