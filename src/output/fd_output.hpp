// Output of JSON lines to a file descriptor: standard output, a pipe, a file, a terminal, a
// socket. The drained lines are copied into a pending buffer and written without ever blocking: a pipe or
// terminal is written through a non-blocking description of its own (the caller's descriptor and
// its flags are left alone), a socket with non-blocking sends, a regular file directly. A reader
// that falls behind lets the pending buffer fill, and further records are dropped and counted,
// whole lines only. A regular file whose writes fail (a full disk) is cut back to its last whole
// line. Owned by the drain loop; one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/unique_fd.hpp"
#include "output/output.hpp"

namespace velto {

class FdOutput final : public Output {
public:
    /// About half a second of lines at 500,000 lines a second.
    static constexpr std::size_t kDefaultMaxPendingBytes = std::size_t{16} << 20;

    /// Writes to a description of its own of `fd`, which stays the caller's. Throws
    /// std::system_error when the descriptor cannot be used.
    explicit FdOutput(int fd, std::size_t max_pending_bytes = kDefaultMaxPendingBytes);
    FdOutput(const FdOutput&) = delete;
    FdOutput& operator=(const FdOutput&) = delete;

    void write(const FormattedRun& run) override;
    void flush() override;
    void finish(std::chrono::milliseconds grace) override;
    OutputCounters counters() const override { return counters_; }
    /// pending_bytes: formatted and not yet taken by the destination (a replay waits on it).
    std::vector<std::pair<std::string, std::uint64_t>> details() const override {
        return {{"pending_bytes", pending_.size() - sent_}};
    }

private:
    // How writes avoid blocking, chosen once from what the descriptor is.
    enum class Mode {
        kFile,         // a regular file or block device: writes do not wait for a reader
        kNonBlocking,  // a pipe, FIFO or terminal reopened with O_NONBLOCK
        kSocket,       // send() with MSG_DONTWAIT
        kPolled,       // could not reopen: poll() first, then at most PIPE_BUF bytes at a time
    };

    // Writes pending bytes until they are all out or the destination would block; false when
    // bytes are left.
    bool send_pending();
    // Drops every pending byte, counting the lines among them.
    void drop_pending();
    void fail(int error);
    // Cuts a regular file back to the end of its last whole line after a failed write.
    void cut_partial_line();

    UniqueFd fd_;
    Mode mode_ = Mode::kFile;
    const std::size_t max_pending_bytes_;
    std::string pending_;
    std::size_t sent_ = 0;  // bytes of pending_ already written
    bool regular_file_ = false;
    std::size_t partial_ = 0;  // bytes written of a line whose newline is not yet written
    OutputCounters counters_;
};

}  // namespace velto
