// The record layout and field rules, from C++.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/sensor_message.hpp"

namespace velto {
namespace {

// The 620 bytes run from offset 0 to the end of the last field: payload_size starts at offset 616
// and is four bytes wide, as the offsets test below reads it. Anything the type holds past byte
// 620 is not compared, so only the fields have to come out zeroed by the default constructor.
TEST(SensorMessage, NewRecordIsAllZero) {
    const SensorMessage msg;
    const std::vector<unsigned char> zeros(620, 0);
    // The padding is not part of the contract; every field is.
    EXPECT_EQ(std::memcmp(&msg, zeros.data(), 620), 0);
}

// Each field is read back at a fixed byte offset rather than through its member, so moving or
// resizing any field fails here. Source id is at 0, protocol at 64, timestamp at 96, payload at
// 104 and payload_size at 616.
TEST(SensorMessage, FieldOffsetsMatchSharedMemoryFormat) {
    SensorMessage msg;
    msg.set_source_id("id");
    msg.set_protocol("serial");
    msg.timestamp = 1.5;
    const std::uint8_t data[3] = {1, 2, 3};
    msg.set_payload(data);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&msg);
    // Comparing 3 bytes for "id" and 7 for "serial" takes in each string's terminating zero, so
    // the setters must write that zero in place.
    EXPECT_EQ(std::memcmp(bytes + 0, "id", 3), 0);
    EXPECT_EQ(std::memcmp(bytes + 64, "serial", 7), 0);
    double timestamp = 0;
    std::memcpy(&timestamp, bytes + 96, sizeof timestamp);
    EXPECT_EQ(timestamp, 1.5);
    // The third payload byte, at offset 104 + 2, is the last value written, 3.
    EXPECT_EQ(bytes[104 + 2], 3);
    std::uint32_t size = 0;
    std::memcpy(&size, bytes + 616, sizeof size);
    EXPECT_EQ(size, 3u);
}

// One value is written to both text fields, and each is read back on its own. The two expectations
// differ only where the value is longer than a field can keep.
struct TextCase {
    std::string value;
    std::string source_id;  // as read back
    std::string protocol;   // as read back
};

class SensorMessageText : public testing::TestWithParam<TextCase> {};

// Longer earlier values are stored first, so any of their bytes left after the new text would show
// up in the read-back. The last byte of each array must be zero whatever the value was.
TEST_P(SensorMessageText, IsCutByBytesAndStopsAtZero) {
    SensorMessage msg;
    msg.set_source_id("previous value, longer than the next");
    msg.set_protocol("previous value, longer");
    msg.set_source_id(GetParam().value);
    msg.set_protocol(GetParam().value);
    EXPECT_EQ(msg.source_id_text(), GetParam().source_id);
    EXPECT_EQ(msg.protocol_text(), GetParam().protocol);
    EXPECT_EQ(msg.source_id[63], 0);
    EXPECT_EQ(msg.protocol[31], 0);
}

// An embedded zero ends the text, so "ab\0cd" reads back as "ab". A 100-byte value keeps 63 bytes
// in the 64-byte source id and 31 in the 32-byte protocol, leaving room for the terminating zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, SensorMessageText,
    testing::Values(TextCase{"", "", ""}, TextCase{"ab", "ab", "ab"},
                    TextCase{std::string("ab\0cd", 5), "ab", "ab"},
                    TextCase{std::string(100, 'x'), std::string(63, 'x'), std::string(31, 'x')}));

// 600 bytes are cut to 512. A later 10-byte payload sets the size to 10 but leaves the older bytes
// beyond it in place, so byte 10 still holds 7 from the first payload.
TEST(SensorMessage, PayloadIsCutAt512AndKeepsOlderTailBytes) {
    SensorMessage msg;
    std::vector<std::uint8_t> big(600, 7);
    msg.set_payload(big);
    EXPECT_EQ(msg.payload_size, 512u);
    std::vector<std::uint8_t> small(10, 9);
    msg.set_payload(small);
    EXPECT_EQ(msg.payload_size, 10u);
    EXPECT_EQ(msg.payload[10], 7);
}

// A size larger than the array is read back as kPayloadCapacity bytes, so a corrupt size field
// never yields a span past the payload.
TEST(SensorMessage, OversizedPayloadSizeIsClampedOnRead) {
    SensorMessage msg;
    msg.payload_size = 0xFFFFFFFFu;
    EXPECT_EQ(msg.payload_bytes().size(), SensorMessage::kPayloadCapacity);
}

}  // namespace
}  // namespace velto
