// SensorMessage as a Python class holding the 624-byte record inline.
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
    nb::class_<SensorMessage>(m, "SensorMessage", nb::pooled(SensorBuffer::kSlotCount))
        .def(nb::init<>())
        .def_prop_rw(
            "source_id", [](const SensorMessage& msg) { return decode_text(msg.source_id_text()); },
            [](SensorMessage& msg, const std::string& text) { msg.set_source_id(text); })
        .def_prop_rw(
            "protocol", [](const SensorMessage& msg) { return decode_text(msg.protocol_text()); },
            [](SensorMessage& msg, const std::string& text) { msg.set_protocol(text); })
        .def_rw("timestamp", &SensorMessage::timestamp)
        .def_rw("payload_size", &SensorMessage::payload_size)
        .def_prop_rw("payload", &payload_of,
                     [](SensorMessage& msg, nb::bytes bytes) {
                         msg.set_payload({static_cast<const std::uint8_t*>(bytes.data()),
                                          bytes.size()});
                     })
        .def("to_dict", [](const SensorMessage& msg) {
            nb::dict dict;
            dict["source_id"] = decode_text(msg.source_id_text());
            dict["protocol"] = decode_text(msg.protocol_text());
            dict["timestamp"] = msg.timestamp;
            dict["payload"] = payload_of(msg);
            return dict;
        });
}

}  // namespace velto::bindings
