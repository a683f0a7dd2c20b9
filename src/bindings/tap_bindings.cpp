// The recorder's side of the drain loop: RecordTap as a Python class whose take() hands every
// queued record over as one NumPy structured array, DrainLoop.add_tap to put a tap behind a loop,
// and DrainLoop.pump_records to push records that come from Python (a replay) through a loop's
// outputs. The copies and the pumping run without the interpreter lock.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/shared_ptr.h>

#include "bindings/bindings.hpp"
#include "output/drain_loop.hpp"
#include "output/record_tap.hpp"
#include "output/tap_output.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velto::bindings {
namespace {

using RecordBytes = nb::ndarray<nb::numpy, std::uint8_t, nb::ndim<2>, nb::c_contig>;
using RecordView = nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The NumPy image of SensorMessage: the same fields at the same offsets, 624 bytes a record.
// payload is a 512-byte unsigned array (a bytes type would lose trailing zero bytes).
nb::object record_dtype() {
    nb::module_ numpy = nb::module_::import_("numpy");
    nb::dict spec;
    spec["names"] = nb::make_tuple("source_id", "protocol", "timestamp", "payload", "payload_size");
    spec["formats"] = nb::make_tuple("S64", "S32", "<f8", nb::make_tuple("u1", 512), "<u4");
    spec["offsets"] = nb::make_tuple(offsetof(SensorMessage, source_id),
                                     offsetof(SensorMessage, protocol),
                                     offsetof(SensorMessage, timestamp),
                                     offsetof(SensorMessage, payload),
                                     offsetof(SensorMessage, payload_size));
    spec["itemsize"] = sizeof(SensorMessage);
    return numpy.attr("dtype")(spec);
}

// Takes everything queued in `tap` as a 1-D array of record_dtype(): one copy, from the tap's
// buffer into memory the array owns, made without the interpreter lock.
nb::object take_records(RecordTap& tap) {
    std::byte* data = nullptr;
    std::size_t count = 0;
    {
        nb::gil_scoped_release unlocked;
        tap.take([&](std::span<const SensorMessage> run) {
            count = run.size();
            // operator new aligns for any fundamental type, so for SensorMessage's 8 bytes; one
            // byte at least, so that an empty take still has an owner to hand NumPy.
            data = new std::byte[std::max<std::size_t>(1, run.size_bytes())];
            if (!run.empty()) std::memcpy(data, run.data(), run.size_bytes());
        });
    }
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<std::byte*>(p); });
    RecordBytes bytes(data, {count, sizeof(SensorMessage)}, owner);
    nb::object array = nb::cast(bytes, nb::rv_policy::reference);
    return array.attr("view")(record_dtype()).attr("reshape")(count);
}

std::size_t pump_array(DrainLoop& loop, nb::handle records) {
    if (!nb::hasattr(records, "dtype") || !records.attr("dtype").equal(record_dtype()) ||
        nb::cast<int>(records.attr("ndim")) != 1) {
        throw nb::type_error(
            "records must be a one-dimensional NumPy array of the 624-byte record dtype");
    }
    // A byte view of the same memory; nanobind refuses (TypeError) an array that is not
    // contiguous instead of copying it.
    const RecordView view = nb::cast<RecordView>(records.attr("view")("u1"));
    const std::size_t count = view.shape(0) / sizeof(SensorMessage);
    const auto* base = reinterpret_cast<const std::byte*>(view.data());
    std::size_t drained = 0;
    {
        nb::gil_scoped_release unlocked;
        if (reinterpret_cast<std::uintptr_t>(base) % alignof(SensorMessage) == 0) {
            drained = loop.pump_records(
                {reinterpret_cast<const SensorMessage*>(base), count});
        } else {
            // A view into a larger buffer may start anywhere: records are read from an aligned
            // copy rather than through misaligned pointers.
            std::vector<SensorMessage> aligned(count);
            std::memcpy(aligned.data(), base, count * sizeof(SensorMessage));
            drained = loop.pump_records(aligned);
        }
    }
    if (const int error = loop.take_failure(); error != 0) raise_os_error(error);
    return drained;
}

}  // namespace

void init_tap(nb::module_& m) {
    nb::class_<RecordTap>(m, "RecordTap",
                          "A copy of every record a drain loop writes, queued for a recorder "
                          "and taken in bulk as NumPy records.")
        .def(nb::init<std::size_t>(), "max_pending"_a = RecordTap::kDefaultMaxPending,
             "A tap that queues at most max_pending records; further records are dropped "
             "and counted until take() makes room.")
        .def("take", &take_records,
             "Every queued record, oldest first, as one array of record_dtype() (one copy, "
             "made without the interpreter lock).")
        .def("pending", &RecordTap::pending, "Records queued and not yet taken.")
        .def("stats", [](const RecordTap& tap) {
            nb::dict stats;
            stats["offered"] = tap.offered();
            stats["queued"] = tap.queued();
            stats["dropped"] = tap.dropped();
            stats["pending"] = tap.pending();
            return stats;
        }, "The tap's counters: offered, queued, dropped and pending records.");
    m.def("record_dtype", &record_dtype,
          "The NumPy structured dtype of one 624-byte record: source_id, protocol, timestamp, "
          "payload (512 bytes) and payload_size, at the core's offsets.");

    // Methods of DrainLoop, registered here so that the recorder's parts stay in files of their
    // own.
    nb::handle drain_loop = nb::type<DrainLoop>();
    nb::cpp_function_def<DrainLoop>(
        [](DrainLoop& loop, std::size_t max_pending) {
            auto tap = std::make_shared<RecordTap>(max_pending);
            loop.add_output(std::make_unique<TapOutput>(tap));
            return tap;
        },
        nb::scope(drain_loop), nb::name("add_tap"), nb::is_method(),
        "max_pending"_a = RecordTap::kDefaultMaxPending,
        "Adds a tap behind this loop's outputs and returns it: every record the loop "
                "writes is queued there for a recorder.");
    nb::cpp_function_def<DrainLoop>(
        &pump_array, nb::scope(drain_loop), nb::name("pump_records"), nb::is_method(),
        "records"_a,
        "Writes an array of record_dtype() records through this loop's outputs, as "
                "if drained from a runtime; returns how many were written.");
}

}  // namespace velto::bindings
