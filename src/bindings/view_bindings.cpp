// The live view's feed as a Python class, and DrainLoop.add_view to put it behind a drain loop.
// The server's thread calls take() a few times a second; it releases the interpreter lock while
// it swaps and formats, so the drain thread and Python code carry on meanwhile.
#include <memory>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>

#include "bindings/bindings.hpp"
#include "output/drain_loop.hpp"
#include "output/view_feed.hpp"
#include "output/view_output.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velto::bindings {

void init_view(nb::module_& m) {
    nb::class_<ViewFeed>(
        m, "ViewFeed",
        "What the live page draws: the drained messages thinned to at most\n"
        "``max_points_per_s`` per source, held until the page's server takes them.")
        .def(nb::init<double, std::size_t>(),
             "max_points_per_s"_a = ViewFeed::kDefaultMaxPointsPerSecond,
             "max_pending"_a = ViewFeed::kDefaultMaxPending,
             "A feed keeping at most ``max_points_per_s`` messages per source each second and\n"
             "at most ``max_pending`` waiting (beyond it new ones are dropped and counted).")
        .def(
            "take",
            [](ViewFeed& feed) {
                std::string lines;
                {
                    nb::gil_scoped_release unlocked;
                    lines = feed.take();
                }
                return nb::bytes(lines.data(), lines.size());
            },
            "Every message waiting, as JSON lines in bytes; the feed is empty afterwards.")
        .def("pending", &ViewFeed::pending, "Messages waiting for take() now (a snapshot).")
        .def("stats", [](const ViewFeed& feed) {
            nb::dict sources;
            for (const auto& source : feed.counters()) {
                PyObject* key = PyUnicode_DecodeUTF8(
                    source.source_id.data(), static_cast<Py_ssize_t>(source.source_id.size()),
                    "replace");
                if (key == nullptr) throw nb::python_error();
                nb::dict entry;
                entry["seen"] = source.seen;
                entry["kept"] = source.kept;
                entry["dropped"] = source.dropped;
                sources[nb::steal(key)] = entry;
            }
            return sources;
        },
        "Per source id: messages \"seen\", \"kept\" for the page and \"dropped\".");

    // A method of DrainLoop, registered here so that the view stays in files of its own.
    nb::handle drain_loop = nb::type<DrainLoop>();
    nb::cpp_function_def<DrainLoop>(
        [](DrainLoop& loop, std::shared_ptr<ViewFeed> feed) {
            return add_output(loop, std::make_unique<ViewOutput>(std::move(feed)));
        },
        nb::scope(drain_loop), nb::name("add_view"), nb::is_method(), "feed"_a,
        "Hand every drained message to ``feed`` for the live page. Returns the output's\n"
        "position in stats()[\"outputs\"].");
}

}  // namespace velto::bindings
