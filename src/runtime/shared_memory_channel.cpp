#include "runtime/shared_memory_channel.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "drivers/open_failure.hpp"

namespace velto {

void SharedMemoryChannel::Descriptor::reset(int fd) noexcept {
    if (fd_ >= 0) {
        // Releases the descriptor taken by shm_open() in the constructor.
        ::close(fd_);
    }
    fd_ = fd;
}

void SharedMemoryChannel::Unmapper::operator()(std::byte* view) const noexcept {
    // Releases the view taken by mmap() in the constructor.
    ::munmap(view, length);
}

void SharedMemoryChannel::log_failure_cause(int error) const {
    // On Linux the POSIX object is the file /dev/shm/<name>: the path a user can inspect.
    spdlog::error("{}", detail::describe_failure(detail::DeviceKind::kSharedMemory,
                                                 "/dev/shm/" + name_, error));
}

SharedMemoryChannel::SharedMemoryChannel(std::string name, std::size_t size)
    : name_(std::move(name)),
      size_(size),
      max_records_(size >= kRecordsOffset ? (size - kRecordsOffset) / kRecordSize : 0),
      view_(nullptr, Unmapper{size}) {
    // POSIX names live in one flat namespace and start with a slash; /dev/shm/<name> on Linux.
    // 0600: only this user's processes may read or change the sensor data. An existing object is
    // opened as it is, whoever created it; it is never unlinked here (see the header).
    const std::string object_name = "/" + name_;
    // Acquires the descriptor; released by Descriptor::reset() in release() or the destructor.
    mapping_.reset(::shm_open(object_name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!mapping_) {
        const int error = errno;
        spdlog::error("Failed to create shared memory: {}", name_);
        log_failure_cause(error);
        return;
    }
    // Grow a new (empty) or smaller object; never shrink one that another user made larger.
    struct stat st {};
    if (::fstat(mapping_.get(), &st) != 0 ||
        (static_cast<std::size_t>(st.st_size) < size_ &&
         ::ftruncate(mapping_.get(), static_cast<off_t>(size_)) != 0)) {
        const int error = errno;
        spdlog::error("Failed to create shared memory: {}", name_);
        log_failure_cause(error);
        mapping_.reset();
        return;
    }
    // Acquires the view; released by Unmapper in release() or the destructor.
    void* view = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, mapping_.get(), 0);
    if (view == MAP_FAILED) {
        const int error = errno;
        spdlog::error("Failed to map shared memory: {}", name_);
        log_failure_cause(error);
        mapping_.reset();
        return;
    }
    view_.reset(static_cast<std::byte*>(view));
    std::memset(view_.get(), 0, size_);
    spdlog::info("Created shared memory: {} ({} bytes)", name_, size_);
}

SharedMemoryChannel::~SharedMemoryChannel() { release(); }

void SharedMemoryChannel::publish(std::span<const SensorMessage> batch) noexcept {
    if (!view_ || size_ < kRecordsOffset) {
        return;
    }
    const std::size_t count = std::min(batch.size(), max_records_);
    const auto count32 = static_cast<std::uint32_t>(count);
    // The count goes first, the records after it, as plain bytes: the record slots are not
    // aligned for SensorMessage, and readers in other processes see exactly these bytes.
    std::memcpy(view_.get() + kCountOffset, &count32, kCountSize);
    std::memcpy(view_.get() + kRecordsOffset, batch.data(), count * kRecordSize);
    written_ += count;
}

void SharedMemoryChannel::release() noexcept {
    view_.reset();
    mapping_.reset();
}

}  // namespace velto
