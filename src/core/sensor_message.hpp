// The one record that flows through the system: a reading stamped with its source, protocol and
// time, with up to 512 payload bytes. A plain, trivially copyable value of fixed size: the ring
// copies it into slots, drains copy it out, and its byte image is the shared-memory record format,
// so the layout below is an inter-process contract. Touched by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace velto {

struct SensorMessage {
    static constexpr std::size_t kSourceIdSize = 64;
    static constexpr std::size_t kProtocolSize = 32;
    static constexpr std::size_t kPayloadCapacity = 512;

    char source_id[kSourceIdSize]{};
    char protocol[kProtocolSize]{};
    double timestamp = 0.0;
    std::uint8_t payload[kPayloadCapacity]{};
    /// May hold any value a writer stored; readers go through payload_bytes(), which clamps.
    std::uint32_t payload_size = 0;

    /// Zeroes the field, then copies at most W - 1 bytes of `text` (embedded zeros included).
    void set_source_id(std::string_view text) noexcept;
    void set_protocol(std::string_view text) noexcept;

    /// The bytes before the first zero byte, never past the field.
    std::string_view source_id_text() const noexcept;
    std::string_view protocol_text() const noexcept;

    /// Copies min(n, 512) bytes to the front of the payload; bytes past them keep their old values.
    void set_payload(std::span<const std::uint8_t> bytes) noexcept;

    /// The first payload_size bytes, clamped to the 512-byte field whatever payload_size says.
    std::span<const std::uint8_t> payload_bytes() const noexcept;
};

// The byte layout is shared with other processes through the shared-memory region.
static_assert(sizeof(SensorMessage) == 624);
static_assert(alignof(SensorMessage) == 8);
static_assert(std::is_trivially_copyable_v<SensorMessage>);
static_assert(std::is_standard_layout_v<SensorMessage>);
static_assert(offsetof(SensorMessage, source_id) == 0);
static_assert(offsetof(SensorMessage, protocol) == 64);
static_assert(offsetof(SensorMessage, timestamp) == 96);
static_assert(offsetof(SensorMessage, payload) == 104);
static_assert(offsetof(SensorMessage, payload_size) == 616);

}  // namespace velto
