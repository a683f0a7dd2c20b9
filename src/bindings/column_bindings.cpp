// ColumnBatch (one source's columns of a drained batch) and the runtime's bulk and waiting
// methods: get_columns(), get_records(), wait() and fileno(). Columns are built without the
// interpreter lock; NumPy arrays and Arrow arrays then point into the C++ buffers, each holding a
// reference that keeps them alive after the batch object is gone, so nothing is copied.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings/arrow_c_data.hpp"
#include "bindings/bindings.hpp"
#include "core/sensor_buffer.hpp"
#include "json/column_builder.hpp"
#include "output/record_tap.hpp"
#include "runtime/velto_runtime.hpp"

#if VELTO_NUMPY_C_API
// Only this file makes arrays through NumPy's C API: its table of functions is this file's own.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#endif

namespace nb = nanobind;
using namespace nb::literals;

namespace velto::bindings {

namespace {

using Shared = std::shared_ptr<const SourceColumns>;

struct ColumnBatch {
    Shared data;
};

// Source ids are cut by bytes and may end inside a character; the batch must still reach Python.
nb::str decode_id(const std::string& text) {
    PyObject* str =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (str == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(str);
}

// A capsule holding one more reference to the batch's buffers: the base of every NumPy view.
nb::capsule owner_of(const Shared& data) {
    return nb::capsule(new Shared(data), [](void* p) noexcept { delete static_cast<Shared*>(p); });
}

// A read-only float64 view of `numbers`, based on `owner`. NumPy's C API makes one in well under a
// microsecond; nanobind's export goes through numpy.asarray() and costs several, which a loop
// that takes a few lines a call pays for every column. Builds without NumPy's headers (the
// Windows cross build) use the export.
nb::object numbers_view(const std::vector<double>& numbers, const nb::object& owner) {
#if VELTO_NUMPY_C_API
    // Imported on first use, so that importing the module does not import NumPy.
    if (PyArray_ImportNumPyAPI() < 0) throw nb::python_error();
    // An empty column still gets a pointer: given none, NumPy would allocate and own the data.
    static const double kNoData = 0.0;
    npy_intp size = static_cast<npy_intp>(numbers.size());
    PyObject* array = PyArray_New(
        &PyArray_Type, 1, &size, NPY_DOUBLE, nullptr,
        const_cast<double*>(numbers.empty() ? &kNoData : numbers.data()), 0,
        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr);
    if (array == nullptr) throw nb::python_error();
    // Takes the new reference to the owner, also when it fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner.inc_ref().ptr()) < 0) {
        Py_DECREF(array);
        throw nb::python_error();
    }
    return nb::steal(array);
#else
    nb::ndarray<nb::numpy, const double, nb::ndim<1>> array(numbers.data(), {numbers.size()},
                                                             owner);
    return array.cast();
#endif
}

// `owner` is made on first need and then shared by every column of the call.
nb::object numpy_column(const Shared& data, const Column& column, nb::object& owner) {
    if (column.kind == Column::Kind::kNumber) {
        if (!owner.is_valid()) owner = owner_of(data);
        return numbers_view(column.numbers, owner);
    }
    // Text and bytes become Python objects: NumPy has no variable-length string it could share.
    nb::list values;
    for (std::size_t row = 0; row < data->rows; ++row) {
        if (!column.present(row)) {
            values.append(nb::none());
            continue;
        }
        const char* at = column.data.data() + column.offsets[row];
        const auto size = static_cast<std::size_t>(column.offsets[row + 1] - column.offsets[row]);
        if (column.kind == Column::Kind::kText) {
            values.append(nb::str(at, size));
        } else {
            values.append(nb::bytes(at, size));
        }
    }
    nb::module_ numpy = nb::module_::import_("numpy");
    nb::object array = numpy.attr("empty")(data->rows, "dtype"_a = "object");
    array[nb::slice(nb::none(), nb::none(), nb::none())] = values;
    return array;
}

const Column& column_named(const ColumnBatch& batch, const std::string& name) {
    for (const Column& column : batch.data->columns) {
        if (column.name == name) return column;
    }
    throw nb::key_error(name.c_str());
}

// --- Arrow export. Every struct gets its own private data, so a consumer may move a child out
// and release it on its own, as the interface allows.

struct SchemaPrivate {
    std::string format;
    std::string name;
    std::vector<ArrowSchema*> children;
};

void release_schema(ArrowSchema* schema) {
    auto* owned = static_cast<SchemaPrivate*>(schema->private_data);
    for (ArrowSchema* child : owned->children) {
        if (child->release != nullptr) child->release(child);
        delete child;
    }
    delete owned;
    schema->release = nullptr;
}

void fill_schema(ArrowSchema* out, std::string format, std::string name, std::int64_t flags,
                 std::vector<ArrowSchema*> children) {
    auto* owned = new SchemaPrivate{std::move(format), std::move(name), std::move(children)};
    out->format = owned->format.c_str();
    out->name = owned->name.c_str();
    out->metadata = nullptr;
    out->flags = flags;
    out->n_children = static_cast<std::int64_t>(owned->children.size());
    out->children = owned->children.data();
    out->dictionary = nullptr;
    out->release = release_schema;
    out->private_data = owned;
}

const char* arrow_format(Column::Kind kind) {
    switch (kind) {
        case Column::Kind::kNumber: return "g";
        case Column::Kind::kText: return "u";
        case Column::Kind::kBytes: return "z";
    }
    return "g";
}

void export_schema(const SourceColumns& data, ArrowSchema* out) {
    std::vector<ArrowSchema*> children;
    children.reserve(data.columns.size());
    try {
        for (const Column& column : data.columns) {
            auto child = std::make_unique<ArrowSchema>();
            fill_schema(child.get(), arrow_format(column.kind), column.name, ARROW_FLAG_NULLABLE,
                        {});
            children.push_back(child.release());
        }
    } catch (...) {
        for (ArrowSchema* child : children) {
            child->release(child);
            delete child;
        }
        throw;
    }
    fill_schema(out, "+s", "", 0, std::move(children));
}

struct ArrayPrivate {
    Shared owner;
    const void* buffers[3] = {nullptr, nullptr, nullptr};
    std::vector<ArrowArray*> children;
};

void release_array(ArrowArray* array) {
    auto* owned = static_cast<ArrayPrivate*>(array->private_data);
    for (ArrowArray* child : owned->children) {
        if (child->release != nullptr) child->release(child);
        delete child;
    }
    delete owned;
    array->release = nullptr;
}

void fill_array(ArrowArray* out, ArrayPrivate* owned, std::int64_t length,
                std::int64_t null_count, std::int64_t n_buffers) {
    out->length = length;
    out->null_count = null_count;
    out->offset = 0;
    out->n_buffers = n_buffers;
    out->n_children = static_cast<std::int64_t>(owned->children.size());
    out->buffers = owned->buffers;
    out->children = owned->children.data();
    out->dictionary = nullptr;
    out->release = release_array;
    out->private_data = owned;
}

void export_array(const Shared& data, ArrowArray* out) {
    const auto rows = static_cast<std::int64_t>(data->rows);
    auto parent = std::make_unique<ArrayPrivate>();
    parent->owner = data;
    parent->children.reserve(data->columns.size());
    try {
        for (const Column& column : data->columns) {
            auto child = std::make_unique<ArrowArray>();
            auto owned = std::make_unique<ArrayPrivate>();
            owned->owner = data;
            if (column.kind == Column::Kind::kNumber) {
                // Absent values are NaN in the values themselves, as in the NumPy view.
                owned->buffers[1] = column.numbers.data();
                fill_array(child.get(), owned.release(), rows, 0, 2);
            } else {
                const auto nulls = static_cast<std::int64_t>(column.null_count);
                owned->buffers[0] = nulls > 0 ? column.validity.data() : nullptr;
                owned->buffers[1] = column.offsets.data();
                owned->buffers[2] = column.data.data();
                fill_array(child.get(), owned.release(), rows, nulls, 3);
            }
            parent->children.push_back(child.release());
        }
    } catch (...) {
        for (ArrowArray* child : parent->children) {
            child->release(child);
            delete child;
        }
        throw;
    }
    fill_array(out, parent.release(), rows, 0, 1);
}

// Capsules own the struct; a struct the consumer took over has release == nullptr already.
template <typename T>
nb::capsule arrow_capsule(std::unique_ptr<T> value, const char* name) {
    return nb::capsule(value.release(), name, [](void* p) noexcept {
        auto* owned = static_cast<T*>(p);
        if (owned->release != nullptr) owned->release(owned);
        delete owned;
    });
}

struct StreamPrivate {
    Shared data;
    bool done = false;
};

int stream_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    try {
        export_schema(*static_cast<StreamPrivate*>(stream->private_data)->data, out);
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

// One batch, then the end of the stream (an array whose release is null).
int stream_next(ArrowArrayStream* stream, ArrowArray* out) {
    auto* owned = static_cast<StreamPrivate*>(stream->private_data);
    if (owned->done) {
        out->release = nullptr;
        return 0;
    }
    try {
        export_array(owned->data, out);
        owned->done = true;
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

const char* stream_error(ArrowArrayStream*) { return "out of memory"; }

void release_stream(ArrowArrayStream* stream) {
    delete static_cast<StreamPrivate*>(stream->private_data);
    stream->release = nullptr;
}

// get_records()' layout: the payload as one opaque 512-byte field. Built once, kept for the life
// of the process.
nb::object records_dtype() {
    static nb::object* dtype = new nb::object(sensor_record_dtype(nb::str("V512")));
    return *dtype;
}

using Offsets = nb::ndarray<const std::int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Bytes = nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Payloads the builder takes in one call: its arena and cells count bytes in 32 bits, and decoded
// strings and texts of numbers may add to the payloads' own bytes.
constexpr std::size_t kMaxPayloadBytes = std::size_t{1} << 30;

nb::object payload_columns(const Offsets& offsets, const Bytes& data) {
    const std::size_t n = offsets.shape(0);
    if (n == 0) throw nb::value_error("offsets must hold one more entry than there are payloads");
    const std::int32_t* at = offsets.data();
    const auto size = static_cast<std::int64_t>(data.shape(0));
    for (std::size_t i = 0; i < n; ++i) {
        if (at[i] < 0 || at[i] > size || (i > 0 && at[i] < at[i - 1])) {
            throw nb::value_error(
                "offsets must rise from 0 or more to at most the length of data");
        }
    }
    if (static_cast<std::size_t>(at[n - 1] - at[0]) > kMaxPayloadBytes) {
        throw nb::value_error("payloads of more than 1 GiB at once: build their columns in parts");
    }
    std::shared_ptr<SourceColumns> result;
    {
        nb::gil_scoped_release released;
        ColumnBuilder builder(ColumnRules::recording());
        builder.add_payloads({reinterpret_cast<const char*>(data.data()),
                              static_cast<std::size_t>(at[n - 1])},
                             {at, n});
        auto sources = builder.finish();
        result = sources.empty() ? std::make_shared<SourceColumns>() : std::move(sources.front());
        // The rows have no time: only the fields are asked for.
        if (!result->columns.empty()) result->columns.erase(result->columns.begin());
    }
    return nb::cast(ColumnBatch{std::move(result)});
}

constexpr std::size_t kMaxSplit = ColumnBuilder::kMaxSplitRows;

// A list, not a dict by id: two ids that differ only in bytes that are not UTF-8 read as the
// same text, and neither source may hide the other.
nb::typed<nb::list, ColumnBatch> batch_list(std::vector<std::shared_ptr<SourceColumns>> sources) {
    nb::typed<nb::list, ColumnBatch> result;
    for (auto& source : sources) result.append(nb::cast(ColumnBatch{std::move(source)}));
    return result;
}

nb::typed<nb::list, ColumnBatch> split_records(nb::handle records) {
    if (!nb::hasattr(records, "dtype") || nb::cast<int>(records.attr("ndim")) != 1 ||
        !(records.attr("dtype").equal(record_dtype()) ||
          records.attr("dtype").equal(records_dtype()))) {
        throw nb::type_error(
            "records must be a one-dimensional NumPy array of the 624-byte record dtype");
    }
    if (!nb::cast<bool>(records.attr("flags").attr("c_contiguous"))) {
        throw nb::type_error("records must be contiguous (a strided view: copy it first)");
    }
    // A byte view of the same memory; nanobind refuses (TypeError) an array that is not
    // contiguous instead of copying it.
    const auto view = nb::cast<Bytes>(records.attr("view")("u1"));
    const std::size_t count = view.shape(0) / sizeof(SensorMessage);
    if (count > kMaxSplit) {
        throw nb::value_error("more than 4,194,303 records at once: split them in parts");
    }
    const auto* base = reinterpret_cast<const std::byte*>(view.data());
    std::vector<std::shared_ptr<SourceColumns>> sources;
    {
        nb::gil_scoped_release released;
        if (reinterpret_cast<std::uintptr_t>(base) % alignof(SensorMessage) == 0) {
            sources = ColumnBuilder::split({reinterpret_cast<const SensorMessage*>(base), count});
        } else {
            // A view into a larger buffer may start anywhere: records are read from an aligned
            // copy rather than through misaligned pointers.
            std::vector<SensorMessage> aligned(count);
            std::memcpy(aligned.data(), base, count * sizeof(SensorMessage));
            sources = ColumnBuilder::split(aligned);
        }
    }
    return batch_list(std::move(sources));
}

}  // namespace

nb::list take_split(RecordTap& tap) {
    std::vector<std::shared_ptr<SourceColumns>> sources;
    {
        nb::gil_scoped_release released;
        sources = tap.take_split(kMaxSplit);
    }
    return batch_list(std::move(sources));
}

ColumnBatches get_columns(VeltoRuntime& runtime) {
    std::vector<std::shared_ptr<SourceColumns>> sources;
    {
        nb::gil_scoped_release released;
        sources = runtime.get_columns();
    }
    ColumnBatches result;
    for (auto& source : sources) {
        nb::str key = decode_id(source->source_id);
        result[key] = nb::cast(ColumnBatch{std::move(source)});
    }
    return result;
}

nb::object get_records(VeltoRuntime& runtime) {
    const std::size_t wanted = std::min(runtime.queued(), SensorBuffer::kMaxDrain);
    // NumPy allocates the array (uninitialised: every byte handed out is written by the copy
    // below). It asks the kernel for huge pages for an array this large, so the copy does not
    // pay a page fault every 4 KiB of a fresh 10 MB block.
    static nb::object* empty = new nb::object(nb::module_::import_("numpy").attr("empty"));
    nb::object array = (*empty)(std::max<std::size_t>(wanted, 1) * sizeof(SensorMessage),
                                nb::arg("dtype") = "u1");
    auto* base = reinterpret_cast<std::byte*>(
        nb::cast<nb::ndarray<std::uint8_t, nb::ndim<1>, nb::c_contig>>(array).data());
    std::size_t taken = 0;
    {
        nb::gil_scoped_release released;
        runtime.get_messages(
            [&](std::span<const SensorMessage> run) {
                std::memcpy(base + taken * sizeof(SensorMessage), run.data(), run.size_bytes());
                taken += run.size();
            },
            wanted);
    }
    return array[nb::slice(static_cast<Py_ssize_t>(taken * sizeof(SensorMessage)))]
        .attr("view")(records_dtype());
}

std::size_t wait_for_records(VeltoRuntime& runtime, std::size_t min_messages,
                             std::optional<double> timeout) {
    if (min_messages < 1 || min_messages > SensorBuffer::kMaxDrain) {
        throw nb::value_error("min_messages must be between 1 and 16383 (what the ring holds)");
    }
    if (timeout && !(*timeout >= 0.0)) {
        throw nb::value_error("timeout must be None or a number of seconds >= 0");
    }
    using Clock = std::chrono::steady_clock;
    const bool bounded = timeout && std::isfinite(*timeout);
    const Clock::time_point deadline =
        bounded ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(std::min(*timeout, 1e9)))
                : Clock::time_point::max();
    std::size_t result = 0;
    while (true) {
        const std::size_t queued = runtime.queued();
        if (queued >= min_messages) {
            result = queued;
            break;
        }
        // Wake at least every 50 ms to run Python's signal handlers (Ctrl-C) under the lock.
        int slice_ms = 50;
        if (bounded) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            slice_ms = static_cast<int>(std::min<long long>(left.count(), slice_ms));
        }
        {
            nb::gil_scoped_release released;
            runtime.wait_ready(min_messages, slice_ms);
        }
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    // Back to the usual arming, so fileno() polls readable again as soon as a record is queued.
    runtime.wait_ready(1, 0);
    return result;
}

int ready_fileno(VeltoRuntime& runtime) {
    const int fd = runtime.ready_fd();
    if (fd < 0) throw std::runtime_error("no ready signal: the system refused an eventfd");
    return fd;
}

void init_columns(nb::module_& m) {
    m.def("payload_columns", &payload_columns, "offsets"_a, "data"_a,
          nb::sig("def payload_columns(offsets: numpy.typing.NDArray[numpy.int32], "
                  "data: numpy.typing.NDArray[numpy.uint8]) -> ColumnBatch"),
          "The field columns of payloads laid end to end in data (payload i is\n"
          "data[offsets[i]:offsets[i + 1]], as in an Arrow binary array), parsed in C++ without\n"
          "the interpreter lock by the rules of a recording's files: the fields json.loads finds\n"
          "in payloads that open with '{' or '[', flattened to a.b and a[0]; float64 where every\n"
          "value is a number or a boolean (NaN where absent), else text as json.dumps writes\n"
          "each value (null, {} and [] included; None where absent); other payloads give no\n"
          "field; at most 1,024 fields, the rest counted in fields_dropped. The batch has no\n"
          "timestamp column and an empty source_id. ValueError for offsets that do not rise\n"
          "within data and for more than 1 GiB of payloads.");
    m.def("split_records", &split_records, "records"_a,
          nb::sig("def split_records(records: numpy.typing.NDArray[numpy.void]) -> "
                  "list[ColumnBatch]"),
          "The records of an array of record_dtype() by source id (its bytes), in order of\n"
          "first appearance, as ColumnBatch objects of the records' own columns, copied out\n"
          "without the interpreter lock: \"timestamp\" (float64 seconds) and \"payload\" (bytes), and\n"
          "\"protocol\" (bytes, per record) only when the source's records do not all name the\n"
          "protocol of its first (batch.protocol). Nothing is parsed. TypeError for another\n"
          "array, ValueError for more than 4,194,303 records at once.");
    nb::class_<ColumnBatch>(
        m, "ColumnBatch",
        "One source's records of a get_columns() drain, as columns: \"timestamp\" first, then\n"
        "every payload field in order of first appearance. Numeric columns are read-only\n"
        "float64 NumPy arrays over the C++ buffers (NaN where a line lacks the field), others\n"
        "object arrays. batch[name], len(batch), and the Arrow PyCapsule interface.")
        .def_prop_ro(
            "source_id", [](const ColumnBatch& b) { return decode_id(b.data->source_id); },
            "The source's id (a character cut by the 63-byte field shows as U+FFFD).")
        .def_prop_ro(
            "protocol", [](const ColumnBatch& b) { return decode_id(b.data->protocol); },
            "The driver that read the source: \"serial\", \"spi\" or \"i2c\".")
        .def_prop_ro(
            "fields_dropped", [](const ColumnBatch& b) { return b.data->fields_dropped; },
            "Field names left out beyond the 1,024 columns a source may have per batch.")
        .def_prop_ro(
            "names",
            [](const ColumnBatch& b) {
                nb::typed<nb::list, nb::str> names;
                for (const Column& c : b.data->columns) {
                    names.append(nb::str(c.name.c_str(), c.name.size()));
                }
                return names;
            },
            "The column names, \"timestamp\" first.")
        .def_prop_ro(
            "columns",
            [](const ColumnBatch& b) {
                nb::dict columns;
                nb::object owner;
                for (const Column& c : b.data->columns) {
                    columns[nb::str(c.name.c_str(), c.name.size())] =
                        numpy_column(b.data, c, owner);
                }
                return columns;
            },
            nb::sig("def columns(self) -> dict[str, numpy.typing.NDArray[typing.Any]]"),
            "Every column by name, as read-only arrays that keep the batch's buffers alive.")
        .def("__len__", [](const ColumnBatch& b) { return b.data->rows; })
        .def(
            "__getitem__",
            [](const ColumnBatch& b, const std::string& name) {
                nb::object owner;
                return numpy_column(b.data, column_named(b, name), owner);
            },
            "name"_a,
            nb::sig("def __getitem__(self, name: str) -> numpy.typing.NDArray[typing.Any]"))
        .def("__contains__",
             [](const ColumnBatch& b, const std::string& name) {
                 return std::any_of(b.data->columns.begin(), b.data->columns.end(),
                                    [&](const Column& c) { return c.name == name; });
             }, "name"_a)
        .def("__repr__",
             [](const ColumnBatch& b) {
                 return nb::str("ColumnBatch(source_id={!r}, rows={}, columns={})")
                     .format(decode_id(b.data->source_id), b.data->rows,
                             nb::cast(b.data->columns.size()));
             })
        .def("__arrow_c_schema__",
             [](const ColumnBatch& b) {
                 auto schema = std::make_unique<ArrowSchema>();
                 export_schema(*b.data, schema.get());
                 return arrow_capsule(std::move(schema), "arrow_schema");
             })
        .def(
            "__arrow_c_array__",
            [](const ColumnBatch& b, nb::object) {
                auto schema = std::make_unique<ArrowSchema>();
                export_schema(*b.data, schema.get());
                nb::capsule schema_capsule = arrow_capsule(std::move(schema), "arrow_schema");
                auto array = std::make_unique<ArrowArray>();
                export_array(b.data, array.get());
                return nb::make_tuple(schema_capsule, arrow_capsule(std::move(array), "arrow_array"));
            },
            "requested_schema"_a.none() = nb::none())
        .def(
            "__arrow_c_stream__",
            [](const ColumnBatch& b, nb::object) {
                auto stream = std::make_unique<ArrowArrayStream>();
                stream->get_schema = stream_schema;
                stream->get_next = stream_next;
                stream->get_last_error = stream_error;
                stream->release = release_stream;
                stream->private_data = new StreamPrivate{b.data, false};
                return arrow_capsule(std::move(stream), "arrow_array_stream");
            },
            "requested_schema"_a.none() = nb::none());
}

}  // namespace velto::bindings
