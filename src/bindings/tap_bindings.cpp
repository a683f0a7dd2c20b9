// The recorder's side of the drain loop: RecordTap as a Python class whose take() hands every
// queued record over as one NumPy structured array, DrainLoop.add_tap to put a tap behind a loop,
// and DrainLoop.pump_records to push records that come from Python (a replay) through a loop's
// outputs. The copies and the pumping run without the interpreter lock.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/shared_ptr.h>

#include "bindings/bindings.hpp"
#include "core/sensor_buffer.hpp"
#include "output/drain_loop.hpp"
#include "output/record_tap.hpp"
#include "output/tap_output.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velto::bindings {
namespace {

using RecordBytes = nb::ndarray<nb::numpy, std::uint8_t, nb::ndim<2>, nb::c_contig>;
using RecordView = nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

}  // namespace

nb::object sensor_record_dtype(nb::handle payload_format) {
    static_assert(sizeof(SensorMessage) == 624);
    nb::dict spec;
    spec["names"] = nb::make_tuple("source_id", "protocol", "timestamp", "payload", "payload_size");
    spec["formats"] = nb::make_tuple("S64", "S32", "<f8", payload_format, "<u4");
    spec["offsets"] = nb::make_tuple(offsetof(SensorMessage, source_id),
                                     offsetof(SensorMessage, protocol),
                                     offsetof(SensorMessage, timestamp),
                                     offsetof(SensorMessage, payload),
                                     offsetof(SensorMessage, payload_size));
    spec["itemsize"] = sizeof(SensorMessage);
    return nb::module_::import_("numpy").attr("dtype")(spec);
}

// payload is a 512-byte unsigned array (a bytes type would lose trailing zero bytes).
nb::object record_dtype() {
    // Kept for the life of the process: a dtype is immutable, and every take and pump uses it.
    static nb::object* dtype = new nb::object(sensor_record_dtype(nb::make_tuple("u1", 512)));
    return *dtype;
}

namespace {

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

using Codes = nb::ndarray<const std::int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Seconds = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Texts of a dictionary (source ids or protocols) and each row's index into it, checked.
std::vector<std::string> dictionary_texts(const nb::list& texts, const Codes& codes,
                                          std::size_t rows, const char* what) {
    if (codes.shape(0) != rows) {
        throw nb::value_error(
            (std::string(what) + " codes must hold one entry per timestamp").c_str());
    }
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (nb::handle text : texts) {
        if (!nb::isinstance<nb::bytes>(text)) {
            throw nb::type_error((std::string(what) + " texts must be bytes").c_str());
        }
        const auto bytes = nb::borrow<nb::bytes>(text);
        out.emplace_back(bytes.c_str(), bytes.size());
    }
    const std::int32_t* code = codes.data();
    for (std::size_t i = 0; i < rows; ++i) {
        if (code[i] < 0 || static_cast<std::size_t>(code[i]) >= out.size()) {
            throw nb::value_error((std::string(what) + " code out of range").c_str());
        }
    }
    return out;
}

// Rows of a recording, as columns, through the loop's outputs: each row becomes a record in a
// buffer reused chunk by chunk (one ring's worth at a time, as a drain), without the interpreter
// lock and without an array of records on the Python side.
std::size_t pump_columns(DrainLoop& loop, const nb::list& sources, const Codes& source_codes,
                         const nb::list& protocols, const Codes& protocol_codes,
                         const Seconds& timestamps, const Codes& offsets, const RecordView& data) {
    const std::size_t rows = timestamps.shape(0);
    const auto source_texts = dictionary_texts(sources, source_codes, rows, "source");
    const auto protocol_texts = dictionary_texts(protocols, protocol_codes, rows, "protocol");
    if (offsets.shape(0) != rows + 1) {
        throw nb::value_error("offsets must hold one more entry than there are timestamps");
    }
    const std::int32_t* at = offsets.data();
    const auto size = static_cast<std::int64_t>(data.shape(0));
    for (std::size_t i = 0; i <= rows; ++i) {
        if (at[i] < 0 || at[i] > size || (i > 0 && at[i] < at[i - 1])) {
            throw nb::value_error(
                "offsets must rise from 0 or more to at most the length of data");
        }
    }
    std::size_t drained = 0;
    int error = 0;
    {
        nb::gil_scoped_release unlocked;
        for (std::size_t first = 0; first < rows && error == 0;
             first += SensorBuffer::kMaxDrain) {
            const std::size_t last = std::min(rows, first + SensorBuffer::kMaxDrain);
            drained += loop.pump_built(last - first, [&](std::span<SensorMessage> chunk) {
                for (std::size_t i = first; i < last; ++i) {
                    SensorMessage& record = chunk[i - first];
                    const auto source = static_cast<std::size_t>(source_codes.data()[i]);
                    const auto protocol = static_cast<std::size_t>(protocol_codes.data()[i]);
                    record.set_source_id(source_texts[source]);
                    record.set_protocol(protocol_texts[protocol]);
                    record.timestamp = timestamps.data()[i];
                    // A payload past the record's 512 bytes (not a file of ours) keeps its
                    // first 512.
                    record.set_payload({data.data() + at[i],
                                        static_cast<std::size_t>(at[i + 1] - at[i])});
                }
            });
            error = loop.take_failure();  // an output that failed ends the pumping there
        }
    }
    if (error != 0) raise_os_error(error);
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
        .def("take_split", &take_split,
             nb::sig("def take_split(self) -> list[ColumnBatch]"),
             "Every queued record, oldest first, split by source id as split_records() splits "
             "an array of them: the records are copied once, into the batches' columns, without "
             "the interpreter lock.")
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
    nb::cpp_function_def<DrainLoop>(
        &pump_columns, nb::scope(drain_loop), nb::name("pump_columns"), nb::is_method(),
        "sources"_a, "source_codes"_a, "protocols"_a, "protocol_codes"_a, "timestamps"_a,
        "offsets"_a, "data"_a,
        nb::sig("def pump_columns(self, sources: list[bytes], "
                "source_codes: numpy.typing.NDArray[numpy.int32], protocols: list[bytes], "
                "protocol_codes: numpy.typing.NDArray[numpy.int32], "
                "timestamps: numpy.typing.NDArray[numpy.float64], "
                "offsets: numpy.typing.NDArray[numpy.int32], "
                "data: numpy.typing.NDArray[numpy.uint8]) -> int"),
        "Writes rows given as columns through this loop's outputs, as pump_records() would\n"
        "the same records: row i is source sources[source_codes[i]], protocol\n"
        "protocols[protocol_codes[i]] (each cut to its record field), timestamps[i] and the\n"
        "payload data[offsets[i]:offsets[i + 1]] (its first 512 bytes). The records are built\n"
        "in C++ without the interpreter lock, one ring's worth at a time; returns how many were\n"
        "written. ValueError for codes out of range, lengths that disagree or offsets that do\n"
        "not rise within data; OSError as pump_records().");
}

}  // namespace velto::bindings
