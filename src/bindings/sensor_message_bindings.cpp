// SensorMessage as a Python class holding the 624-byte record inline.
#include <algorithm>
#include <cstring>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bindings/bindings.hpp"
#include "core/sensor_buffer.hpp"

namespace nb = nanobind;

namespace velto::bindings {
namespace {

// Strict UTF-8: a text field cut inside a multi-byte character raises UnicodeDecodeError.
nb::str decode_text(std::string_view text) {
    PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (str == nullptr) {
        throw nb::python_error();
    }
    return nb::steal<nb::str>(str);
}

nb::bytes payload_of(const SensorMessage& msg) {
    const auto bytes = msg.payload_bytes();
    return nb::bytes(bytes.data(), bytes.size());
}

// For repr() only: a text field cut inside a character shows a replacement character instead of
// raising, so printing a message never fails.
nb::str lenient_text(std::string_view text) {
    PyObject* str =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (str == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(str);
}

// Enough of the payload to recognise it on one line; the size says how much there is.
constexpr std::size_t kReprPayloadBytes = 60;

nb::str message_repr(const SensorMessage& msg) {
    const auto bytes = msg.payload_bytes();
    const std::size_t shown = std::min(bytes.size(), kReprPayloadBytes);
    nb::bytes head(bytes.data(), shown);
    return nb::str("<SensorMessage source_id={!r} protocol={!r} timestamp={!r} payload={!r}{} "
                   "({} bytes)>")
        .format(lenient_text(msg.source_id_text()), lenient_text(msg.protocol_text()),
                msg.timestamp, head, shown < bytes.size() ? "..." : "", bytes.size());
}

}  // namespace

void append_messages(nb::list& list, std::span<const SensorMessage> records) {
    // Allocating instances of the bound type directly skips the per-record type lookup of
    // nb::cast; each object receives its own copy of the record.
    const nb::handle type = nb::type<SensorMessage>();
    for (const SensorMessage& record : records) {
        nb::object inst = nb::inst_alloc(type);
        std::memcpy(nb::inst_ptr<SensorMessage>(inst), &record, sizeof(SensorMessage));
        nb::inst_mark_ready(inst);
        list.append(inst);
    }
}

void init_sensor_message(nb::module_& m) {
    // Drains create and drop records by the ten thousand: a dead record's memory is kept for the
    // next one (up to one full ring's worth, about 10 MB) instead of going back to malloc, which
    // would hand out fresh pages to fault in again on the next drain.
    nb::class_<SensorMessage>(
        m, "SensorMessage",
        "One reading: the fixed 624-byte record the drivers publish and the ring carries.\n\n"
        "Every message a runtime or a buffer hands out is an independent copy. Text fields are\n"
        "cut to their widths in bytes (source_id 63, protocol 31), the payload to 512 bytes.",
        nb::pooled(SensorBuffer::kSlotCount))
        .def(nb::init<>(), "An empty message: no source, no protocol, time 0, no payload.")
        .def_prop_rw(
            "source_id", [](const SensorMessage& msg) { return decode_text(msg.source_id_text()); },
            [](SensorMessage& msg, const std::string& text) { msg.set_source_id(text); },
            "The source's id from the configuration (at most 63 bytes of UTF-8; longer text\n"
            "is cut). Reading a value cut inside a character raises UnicodeDecodeError.")
        .def_prop_rw(
            "protocol", [](const SensorMessage& msg) { return decode_text(msg.protocol_text()); },
            [](SensorMessage& msg, const std::string& text) { msg.set_protocol(text); },
            "The driver that read it: \"serial\", \"spi\" or \"i2c\" (at most 31 bytes).")
        .def_rw("timestamp", &SensorMessage::timestamp,
                "Wall-clock time of publication, in seconds since 1970-01-01 UTC.")
        .def_rw("payload_size", &SensorMessage::payload_size,
                "Bytes of the payload in use, 0 to 512; payload returns this many.")
        .def_prop_rw("payload", &payload_of,
                     [](SensorMessage& msg, nb::bytes bytes) {
                         msg.set_payload({static_cast<const std::uint8_t*>(bytes.data()),
                                          bytes.size()});
                     },
                     "The reading as bytes: for serial sources the compact JSON text of the\n"
                     "parsed line, for SPI and I2C the bytes read. Setting it keeps the first\n"
                     "512 bytes and sets payload_size.")
        .def(
            "to_dict",
            [](const SensorMessage& msg) {
                nb::dict dict;
                dict["source_id"] = decode_text(msg.source_id_text());
                dict["protocol"] = decode_text(msg.protocol_text());
                dict["timestamp"] = msg.timestamp;
                dict["payload"] = payload_of(msg);
                return dict;
            },
            "The four fields as a dict: source_id, protocol, timestamp, payload (bytes).")
        .def("__repr__", &message_repr);
}

}  // namespace velto::bindings
