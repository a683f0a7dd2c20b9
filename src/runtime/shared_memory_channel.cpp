#include "runtime/shared_memory_channel.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

#include <spdlog/spdlog.h>

namespace velto {

// Why the region is written with pwrite() and never through a mapping: anyone who may write the
// object (this user, in any process) can truncate it at any moment, and a store into a mapped page
// past the new end raises SIGBUS, which would kill the whole interpreter. A size check before each
// copy cannot close that window, and catching SIGBUS would need a process-wide signal handler
// inside a Python extension. pwrite() into a truncated object simply extends it again. The cost is
// one kernel copy of at most 65 KiB and five system calls per drain that yields messages: some
// microseconds more than a copy into a mapping, small beside building the drained messages
// (bench/shm_publish_bench.cpp measures both).

namespace {

// What a refused region's cause line ends with: the two ways out.
constexpr const char* kWayOut = "remove it or choose another name";

// One writer at a time in the region: every runtime of this user that opens it (in this process
// or another) writes a batch, or its zero fill, only while it holds this lock. Without it, a
// writer could close its batch with its even number after another writer had begun overwriting
// the records under a higher odd one, and a reader would take the mix. The lock is an open file
// description lock (F_OFD_SETLK), so two channels of one process exclude each other too, and it
// is released by unlock or when the description closes. Readers never take it. A holder that
// does not let go within kWaitForTurn (another process of this user, stopped or hostile) is not
// waited for longer: the drain must not stall on it.
class WriterTurn {
public:
    explicit WriterTurn(int fd) noexcept : fd_(fd) {
        constexpr auto kWaitForTurn = std::chrono::milliseconds(20);
        constexpr timespec kPause{0, 100'000};  // 0.1 ms: a batch takes a few microseconds
        const auto deadline = std::chrono::steady_clock::now() + kWaitForTurn;
        for (;;) {
            struct flock lock = whole(F_WRLCK);
            if (::fcntl(fd_, F_OFD_SETLK, &lock) == 0) {
                held_ = true;
                return;
            }
            if ((errno != EAGAIN && errno != EACCES && errno != EINTR) ||
                std::chrono::steady_clock::now() >= deadline) {
                return;
            }
            ::nanosleep(&kPause, nullptr);
        }
    }
    ~WriterTurn() {
        if (held_) {
            struct flock lock = whole(F_UNLCK);
            ::fcntl(fd_, F_OFD_SETLK, &lock);
        }
    }
    WriterTurn(const WriterTurn&) = delete;
    WriterTurn& operator=(const WriterTurn&) = delete;
    bool held() const noexcept { return held_; }

private:
    static struct flock whole(short type) noexcept {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 0;  // to the end, however large the object grows
        lock.l_pid = 0;  // required by F_OFD_SETLK
        return lock;
    }

    int fd_;
    bool held_ = false;
};

}  // namespace


SharedMemoryChannel::SharedMemoryChannel() noexcept = default;

SharedMemoryChannel::SharedMemoryChannel(std::string name, std::size_t size)
    : name_(std::move(name)),
      size_(size),
      max_records_(size >= kRecordsOffset + kTrailerSize
                       ? (size - kRecordsOffset - kTrailerSize) / kRecordSize
                       : 0),
      trailer_offset_(size >= kTrailerSize ? size - kTrailerSize : 0),
      writer_pid_(::getpid()) {
    std::string why;
    bool created = false;
    // Acquires the descriptor; released by UniqueFd::reset() in release() or the destructor.
    region_.reset(open_owned(why, created));
    if (!region_) {
        spdlog::error("Failed to create shared memory: {}", name_);
        spdlog::error("{}", why);
        return;
    }
    if (!zero_fill(why, created)) {
        spdlog::error("Failed to map shared memory: {}", name_);
        spdlog::error("{}", why);
        region_.reset();
        return;
    }
    spdlog::info("Created shared memory: {} ({} bytes)", name_, size_);
}

SharedMemoryChannel::~SharedMemoryChannel() { release(); }

int SharedMemoryChannel::open_owned(std::string& why, bool& created) const {
    const std::string problem = name_problem(name_);
    if (!problem.empty()) {
        why = name_ + ": " + problem;
        return -1;
    }
    // POSIX names live in one flat namespace and start with a slash; /dev/shm/<name> on Linux.
    const std::string object_name = "/" + name_;
    // The object is created exclusively, so a new one is ours with mode 0600 (only this user's
    // processes may read or change the sensor data). An existing one may have been planted by
    // anyone; it is opened without O_CREAT and kept only after the checks below. O_NOFOLLOW
    // refuses a symbolic link, O_NONBLOCK keeps the open of a planted FIFO from waiting. When the
    // object vanishes between the two opens, creating it is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::shm_open(object_name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC,
                            S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST) {
            why = name_ + ": " + std::strerror(errno);
            return -1;
        }
        fd = ::shm_open(object_name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            why = name_ + ": " +
                  (errno == ELOOP ? std::string("a symbolic link") : std::strerror(errno)) + "; " +
                  kWayOut;
            return -1;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            why = name_ + ": " + std::strerror(errno);
        } else if (!S_ISREG(st.st_mode)) {
            why = name_ + ": not a regular file; " + kWayOut;
        } else if (st.st_uid != ::geteuid()) {
            why = fmt::format("{}: owned by uid {}, not by this user; {}", name_, st.st_uid,
                              kWayOut);
        } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            why = fmt::format("{}: mode {:04o} lets other users in; {}", name_,
                              st.st_mode & 07777, kWayOut);
        } else if (st.st_nlink != 1) {
            // A second name for one of this user's files, planted where fs.protected_hardlinks
            // is off: writing it would overwrite that other file.
            why = fmt::format("{}: has {} hard links, not 1; {}", name_, st.st_nlink, kWayOut);
        } else {
            return fd;
        }
        ::close(fd);
        return -1;
    }
    why = name_ + ": removed each time it was about to be opened";
    return -1;
}

bool SharedMemoryChannel::zero_fill(std::string& why, bool created) {
    if (size_ < kRecordsOffset + kTrailerSize) {
        why = fmt::format("{}: {} bytes cannot hold the count and the trailer", name_, size_);
        return false;
    }
    // A region just created has never held a batch: all of it, the trailer too, becomes zero
    // (sequence 0, "nothing written yet"). An existing one may be read at this moment by a
    // process that has checked the sequence number of the batch it holds; zeroing its records
    // under that number would let the reader take zeros for that batch. So the count and the
    // records are zeroed as a batch is written: behind an odd sequence number, then the next even
    // one, and the trailer itself is never zeroed.
    const std::size_t end = created ? size_ : trailer_offset_;
    // Taken also when another writer keeps it too long: the fill then goes ahead without it.
    const WriterTurn turn(region_.get());
    const auto sequence = created ? std::pair<std::uint64_t, std::uint64_t>{0, 0} : begin_batch();
    if (!created && sequence.first == 0) {
        why = name_ + ": " + std::strerror(errno);
        return false;
    }
    // Grows a new (empty) or smaller object; bytes past `size` of a larger one stay as they are.
    static constexpr std::array<std::byte, 4096> kZeros{};
    for (std::size_t offset = 0; offset < end; offset += kZeros.size()) {
        const std::span<const std::byte> part(kZeros.data(), std::min(kZeros.size(), end - offset));
        if (!write_at({&part, 1}, offset)) {
            why = name_ + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!created) {
        if (!end_batch(sequence.second)) {
            why = name_ + ": " + std::strerror(errno);
            return false;
        }
        sequence_ = sequence.second;
    }
    return true;
}

std::pair<std::uint64_t, std::uint64_t> SharedMemoryChannel::begin_batch() noexcept {
    // The next odd number above both what the region holds (another runtime of this user may have
    // written since) and what this channel wrote last (the object may have been truncated to zero
    // since): readers see the numbers only grow.
    std::uint64_t current = 0;
    if (::pread(region_.get(), &current, kSequenceSize,
                static_cast<off_t>(trailer_offset_ + kPidSize)) !=
        static_cast<ssize_t>(kSequenceSize)) {
        current = 0;
    }
    std::uint64_t begin = std::max(current, sequence_) + 1;
    begin += 1 - (begin & 1);

    std::array<std::byte, kTrailerSize> trailer{};
    std::memcpy(trailer.data(), &writer_pid_, kPidSize);
    std::memcpy(trailer.data() + kPidSize, &begin, kSequenceSize);
    const std::span<const std::byte> opening(trailer);
    if (!write_at({&opening, 1}, trailer_offset_)) return {0, 0};
    return {begin, begin + 1};
}

bool SharedMemoryChannel::end_batch(std::uint64_t end) noexcept {
    const std::span<const std::byte> closing = std::as_bytes(std::span(&end, 1));
    return write_at({&closing, 1}, trailer_offset_ + kPidSize);
}

bool SharedMemoryChannel::write_at(std::span<const std::span<const std::byte>> parts,
                                   std::size_t offset) noexcept {
    std::array<iovec, 2> iov{};
    const std::size_t count = std::min(parts.size(), iov.size());
    std::size_t left = 0;
    for (std::size_t i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<std::byte*>(parts[i].data());
        iov[i].iov_len = parts[i].size();
        left += parts[i].size();
    }
    std::size_t first = 0;
    while (left > 0) {
        const ssize_t n = ::pwritev(region_.get(), iov.data() + first,
                                    static_cast<int>(count - first), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        // A short write (a full file system) is carried on from where it stopped.
        auto done = static_cast<std::size_t>(n);
        left -= done;
        offset += done;
        while (first < count && done >= iov[first].iov_len) {
            done -= iov[first].iov_len;
            ++first;
        }
        if (first < count) {
            iov[first].iov_base = static_cast<std::byte*>(iov[first].iov_base) + done;
            iov[first].iov_len -= done;
        }
    }
    return true;
}

void SharedMemoryChannel::write_failed(int error) noexcept {
    if (failing_) return;
    failing_ = true;
    // Said once per run of failures; the drain goes on without the mirror meanwhile.
    spdlog::error("Failed to write shared memory: {}: {}", name_, std::strerror(error));
}

void SharedMemoryChannel::publish(std::span<const SensorMessage> batch) noexcept {
    // A child made by fork() inherits the descriptor, but the region's one writer stays the
    // process that opened it: two writers would interleave their sequence numbers.
    if (!region_ || max_records_ == 0 || ::getpid() != writer_pid_) {
        return;
    }
    const std::size_t count = std::min(batch.size(), max_records_);
    const auto count32 = static_cast<std::uint32_t>(count);
    const std::array<std::span<const std::byte>, 2> body{
        std::as_bytes(std::span(&count32, 1)),
        std::as_bytes(batch.first(count)),
    };

    // Each pwrite() is one kernel copy into the object's pages, the sequence number one aligned
    // 8-byte store. Other CPUs see the three copies in this order (the odd number before the
    // first record byte, the last record byte before the even number) without a fence here: every
    // write to the object takes and releases the file's lock in the kernel, and that release
    // followed by the next call's acquire orders one call's stores before the next call's. A
    // reader pairs with it by loading the sequence number with acquire before and after its copy.
    const WriterTurn turn(region_.get());
    if (!turn.held()) {
        // This batch is left out of the mirror; the next drain's batch is tried again.
        write_failed(EBUSY);
        return;
    }
    const auto [begin, end] = begin_batch();
    if (begin == 0) {
        write_failed(errno);
        return;
    }
    if (!write_at(body, kCountOffset)) {
        // The sequence number stays odd: readers never take this half-written batch.
        write_failed(errno);
        return;
    }
    if (!end_batch(end)) {
        write_failed(errno);
        return;
    }
    failing_ = false;
    sequence_ = end;
    written_ += count;
}

void SharedMemoryChannel::release() noexcept { region_.reset(); }

}  // namespace velto
