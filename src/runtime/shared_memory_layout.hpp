// The layout of the runtime's shared-memory region and the rule for its name, shared by the
// Linux channel (a POSIX object) and the Windows one (a named mapping), so one reader format and
// one name serve both. Constants and a pure check: callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/sensor_message.hpp"

namespace velto {

struct SharedMemoryLayout {
    // Region layout, in bytes from the start of the object, integers in native byte order.
    // Records start at 4 + 624 * i, 4 bytes past an 8-byte boundary: always copied as plain bytes.
    // The last 12 bytes are the trailer: the writer's process id, then the sequence number, which
    // sits on an 8-byte boundary so that a reader mapping the region can load it atomically.
    static constexpr const char* kDefaultName = "velto_shm";
    static constexpr std::size_t kDefaultSize = 65536;
    static constexpr std::size_t kMaxNameLength = 200;
    static constexpr std::size_t kCountOffset = 0;
    static constexpr std::size_t kCountSize = sizeof(std::uint32_t);
    static constexpr std::size_t kRecordsOffset = kCountOffset + kCountSize;
    static constexpr std::size_t kRecordSize = sizeof(SensorMessage);
    static constexpr std::size_t kPidSize = sizeof(std::int32_t);
    static constexpr std::size_t kSequenceSize = sizeof(std::uint64_t);
    static constexpr std::size_t kTrailerSize = kPidSize + kSequenceSize;
    static constexpr std::size_t kDefaultMaxRecords =
        (kDefaultSize - kRecordsOffset - kTrailerSize) / kRecordSize;
    static constexpr std::size_t kPidOffset = kDefaultSize - kTrailerSize;
    static constexpr std::size_t kSequenceOffset = kPidOffset + kPidSize;
    static_assert(kRecordsOffset == 4);
    static_assert(kRecordSize == 624);
    static_assert(kDefaultMaxRecords == 105);
    static_assert(kRecordsOffset + kDefaultMaxRecords * kRecordSize == kPidOffset,
                  "the trailer follows the last record slot");
    static_assert(kPidOffset == 65524 && kSequenceOffset == 65528);
    static_assert(kSequenceOffset % 8 == 0, "readers load the sequence number atomically");

    /// Why `name` cannot name a region, or "" when it can: 1 to 200 letters, digits, '_', '-'
    /// and '.', and neither "." nor ".." (those name directories), so a name works on both
    /// systems.
    static std::string name_problem(std::string_view name);
};

}  // namespace velto
