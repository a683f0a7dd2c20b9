// The module's constants: the ring's size, the record layout and the shared-memory region's
// layout, taken from the C++ types that define them, and the version of the build. Python reads
// these instead of typing the numbers again.
#include <nanobind/nanobind.h>

#include "bindings/bindings.hpp"
#include "core/sensor_buffer.hpp"
#include "core/sensor_message.hpp"
#include "runtime/shared_memory_channel.hpp"

namespace nb = nanobind;

namespace velto::bindings {

void init_constants(nb::module_& m) {
    using Region = SharedMemoryChannel;
    m.attr("__version__") = kVersion;
    m.attr("RING_CAPACITY") = SensorBuffer::kSlotCount;
    // One slot always stays free: a full ring holds one record fewer than it has slots.
    m.attr("RING_MAX_QUEUED") = SensorBuffer::kMaxDrain;
    m.attr("RECORD_SIZE") = sizeof(SensorMessage);
    m.attr("SOURCE_ID_SIZE") = SensorMessage::kSourceIdSize;
    m.attr("PROTOCOL_SIZE") = SensorMessage::kProtocolSize;
    m.attr("PAYLOAD_CAPACITY") = SensorMessage::kPayloadCapacity;
    m.attr("REGION_SIZE") = Region::kDefaultSize;
    m.attr("REGION_HEADER_SIZE") = Region::kRecordsOffset;
    m.attr("REGION_MAX_RECORDS") = Region::kDefaultMaxRecords;
    m.attr("REGION_PID_OFFSET") = Region::kPidOffset;
    m.attr("REGION_SEQUENCE_OFFSET") = Region::kSequenceOffset;
    m.attr("REGION_DEFAULT_NAME") = Region::kDefaultName;
}

}  // namespace velto::bindings
