#include "core/sensor_message.hpp"

#include <algorithm>
#include <cstring>

namespace velto {
namespace {

template <std::size_t W>
void set_text(char (&field)[W], std::string_view text) noexcept {
    std::memset(field, 0, W);
    // The last byte stays zero so every reader finds a terminator inside the field.
    std::memcpy(field, text.data(), std::min(text.size(), W - 1));
}

template <std::size_t W>
std::string_view text_of(const char (&field)[W]) noexcept {
    // Bounded search: a record that came from another process may lack the terminator.
    const void* zero = std::memchr(field, 0, W);
    return {field, zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - field)
                                   : W};
}

}  // namespace

void SensorMessage::set_source_id(std::string_view text) noexcept { set_text(source_id, text); }
void SensorMessage::set_protocol(std::string_view text) noexcept { set_text(protocol, text); }
std::string_view SensorMessage::source_id_text() const noexcept { return text_of(source_id); }
std::string_view SensorMessage::protocol_text() const noexcept { return text_of(protocol); }

void SensorMessage::set_payload(std::span<const std::uint8_t> bytes) noexcept {
    const auto size = std::min(bytes.size(), kPayloadCapacity);
    std::memcpy(payload, bytes.data(), size);
    payload_size = static_cast<std::uint32_t>(size);
}

std::span<const std::uint8_t> SensorMessage::payload_bytes() const noexcept {
    return {payload, std::min<std::size_t>(payload_size, kPayloadCapacity)};
}

}  // namespace velto
