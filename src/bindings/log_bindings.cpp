// The module's log lines, routed on request to a Python callable instead of the console. Worker
// threads never call Python: their lines wait in the LogRouter's queue, and a daemon Python thread
// ("velto-logs", started with the first handler) takes them and calls the handler with the
// interpreter lock held and no lock of ours. Lines are delivered in order, by one thread at a
// time: `delivering` is read and written only with the interpreter lock held.
#include <chrono>
#include <cstdint>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/function.h>
#include <nanobind/stl/string.h>

#include "bindings/bindings.hpp"
#include "runtime/log_router.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velto::bindings {
namespace {

// Module state, touched only with the interpreter lock held. The handler itself is the module
// attribute `_log_handler`, so the module owns it and releases it at shutdown.
struct Delivery {
    nb::handle module;
    bool thread_running = false;
    bool delivering = false;
    bool at_exit_registered = false;
};

Delivery& delivery() {
    static Delivery state;
    return state;
}

nb::object current_handler() { return delivery().module.attr("_log_handler"); }

// Calls the handler for every line queued now, and for those that come meanwhile; returns how
// many. Returns 0 at once while another thread delivers (it also delivers these lines, in order).
std::size_t deliver_queued(LogRouter& router) {
    Delivery& state = delivery();
    if (state.delivering) return 0;
    state.delivering = true;
    std::size_t delivered = 0;
    try {
        while (true) {
            std::uint64_t dropped = 0;
            auto records = router.take(dropped);
            if (records.empty() && dropped == 0) break;
            nb::object handler = current_handler();
            if (handler.is_none()) break;  // set_log_handler(None) wrote them to the console
            if (dropped > 0) {
                records.insert(records.begin(),
                               LogRouter::Record{spdlog::level::warn,
                                                 std::to_string(dropped) +
                                                     " log lines dropped: the log handler fell "
                                                     "behind",
                                                 spdlog::log_clock::now()});
            }
            for (const auto& record : records) {
                try {
                    handler(LogRouter::level_name(record.level), record.text);
                } catch (nb::python_error& e) {
                    // A failing handler must not end the delivery of the lines after it.
                    e.discard_as_unraisable("velto log handler");
                }
                ++delivered;
            }
        }
    } catch (...) {
        state.delivering = false;
        throw;
    }
    state.delivering = false;
    return delivered;
}

// Body of the "velto-logs" thread: waits without the interpreter lock, delivers with it, and
// ends once no handler is set and nothing is queued.
void delivery_loop() {
    LogRouter& router = LogRouter::install();
    while (true) {
        {
            nb::gil_scoped_release unlocked;
            router.wait(std::chrono::milliseconds(100));
        }
        deliver_queued(router);
        if (current_handler().is_none()) {
            delivery().thread_running = false;
            return;
        }
    }
}

void set_handler(nb::object handler) {
    LogRouter& router = LogRouter::install();
    Delivery& state = delivery();
    if (handler.is_none()) {
        // What is queued goes to the old handler, and what comes after to the console.
        deliver_queued(router);
        state.module.attr("_log_handler") = nb::none();
        router.set_queueing(false);
        router.wake();
        return;
    }
    if (!PyCallable_Check(handler.ptr())) {
        throw nb::type_error("set_log_handler() takes a callable (level, message) or None");
    }
    state.module.attr("_log_handler") = handler;
    router.set_queueing(true);
    if (!state.at_exit_registered) {
        // Before the interpreter shuts down: the last lines reach the handler, the thread ends.
        nb::module_::import_("atexit").attr("register")(state.module.attr("_stop_log_delivery"));
        state.at_exit_registered = true;
    }
    if (!state.thread_running) {
        nb::object thread = nb::module_::import_("threading")
                                .attr("Thread")("target"_a = state.module.attr("_log_delivery"),
                                                "name"_a = "velto-logs", "daemon"_a = true);
        thread.attr("start")();
        state.thread_running = true;
        state.module.attr("_log_thread") = thread;
    }
}

}  // namespace

void init_logging(nb::module_& m) {
    // Before any runtime exists, so before any worker thread can log.
    LogRouter::install();
    delivery().module = m;
    m.attr("_log_handler") = nb::none();
    m.attr("_log_thread") = nb::none();

    m.def("set_log_handler", &set_handler, "handler"_a.none(),
          nb::sig("def set_log_handler(handler: collections.abc.Callable[[str, str], object] | "
                  "None) -> None"),
          "Route the module's log lines to ``handler(level, message)`` instead of the console.\n\n"
          "``level`` is \"trace\", \"debug\", \"info\", \"warning\", \"error\" or \"critical\".\n"
          "Lines from worker threads are queued (at most 10000; beyond that they are dropped\n"
          "and counted in one warning) and delivered in order on the daemon thread\n"
          "\"velto-logs\", never while a lock of the module is held. ``None`` delivers what is\n"
          "queued and returns to the console.");
    m.def("flush_logs", [] { return deliver_queued(LogRouter::install()); },
          "Deliver the lines queued now to the log handler on this thread; returns how many.\n\n"
          "Returns 0 at once while the delivery thread is delivering them itself.");
    m.def(
        "set_log_level",
        [](const std::string& level) {
            spdlog::level::level_enum value{};
            if (!LogRouter::level_of(level, value)) {
                throw nb::value_error(("unknown log level \"" + level +
                                       "\"; choose trace, debug, info, warning, error, "
                                       "critical or off")
                                          .c_str());
            }
            spdlog::set_level(value);
        },
        "level"_a,
        "Set the lowest level of the lines the module logs: \"trace\", \"debug\", \"info\"\n"
        "(the default), \"warning\", \"error\", \"critical\" or \"off\".");
    m.def(
        "log_level", [] { return std::string(LogRouter::level_name(spdlog::get_level())); },
        "The lowest level the module logs, as set_log_level() names it.");
    m.def("_log_delivery", &delivery_loop,
          "Body of the \"velto-logs\" thread: delivers queued lines until no handler is set.");
    m.def("_stop_log_delivery", [] {
        set_handler(nb::none());
        nb::object thread = delivery().module.attr("_log_thread");
        if (!thread.is_none()) {
            thread.attr("join")(1.0);
            delivery().module.attr("_log_thread") = nb::none();
        }
    },
    "At interpreter exit: deliver what is queued, return to the console, end the thread.");
}

}  // namespace velto::bindings
