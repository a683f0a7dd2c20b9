// Test helpers shared by the driver tests: LogCapture records what the default logger writes to
// standard output, wait_for() polls a condition with a deadline, and PtyPair is a real
// pseudo-terminal standing in for a serial device.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/sensor_message.hpp"
#include "json/formatted_run.hpp"
#include "json/json_lines_formatter.hpp"

namespace velto::test {

struct LogLine {
    std::string level;
    std::string message;
    bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& line) {
    return os << "[" << line.level << "] " << line.message;
}

/// Polls `done` every millisecond until it holds or `timeout` passes; false on timeout.
template <typename Predicate>
bool wait_for(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// A pseudo-terminal pair left in its default (cooked) mode: the test writes on `master`, the
/// code under test opens `slave_path`.
class PtyPair {
public:
    PtyPair() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        slave_path = ::ptsname(master);
    }
    ~PtyPair() { close_master(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    /// Hangs up the slave side.
    void close_master() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    void write(std::string_view bytes) const {
        if (::write(master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("short write to pseudo-terminal");
        }
    }

    int master = -1;
    std::string slave_path;
};

/// Captures standard output (fd 1), where the default logger writes, into a temporary file.
/// Construct before the scenario; lines() restores standard output first.
class LogCapture {
public:
    LogCapture() {
        char name[] = "/tmp/velto-log-XXXXXX";
        file_fd_ = ::mkstemp(name);
        if (file_fd_ < 0) throw std::runtime_error("mkstemp failed");
        path_ = name;
        spdlog::default_logger()->flush();
        std::fflush(stdout);
        saved_fd_ = ::dup(STDOUT_FILENO);
        ::dup2(file_fd_, STDOUT_FILENO);
    }
    ~LogCapture() {
        restore();
        ::close(file_fd_);
        ::unlink(path_.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Restores standard output and returns every log line written since construction.
    std::vector<LogLine> lines() {
        restore();
        return read_lines();
    }

    /// Number of lines of one level so far, without ending the capture: for waiting on a
    /// worker's log line.
    std::size_t count(const std::string& level) const {
        spdlog::default_logger()->flush();
        std::size_t found = 0;
        for (const auto& line : read_lines()) found += line.level == level ? 1 : 0;
        return found;
    }

    /// The lines of one level only.
    std::vector<std::string> messages(const std::string& level) {
        std::vector<std::string> out;
        for (auto& line : lines()) {
            if (line.level == level) out.push_back(line.message);
        }
        return out;
    }

private:
    std::vector<LogLine> read_lines() const {
        std::ifstream in(path_);
        std::vector<LogLine> out;
        std::string text;
        // Default pattern: "[date time] [level] message"; the logger has no name.
        while (std::getline(in, text)) {
            text = without_colour(text);
            const auto open = text.find("] [");
            const auto close = open == std::string::npos ? open : text.find("] ", open + 3);
            if (close == std::string::npos) continue;
            out.push_back({text.substr(open + 3, close - open - 3), text.substr(close + 2)});
        }
        return out;
    }

    // The colour sink wraps the level in ESC[...m sequences when standard output was a terminal
    // when the logger was created.
    static std::string without_colour(const std::string& raw) {
        std::string plain;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\x1b') {
                const auto end = raw.find('m', i);
                if (end == std::string::npos) break;
                i = end;
                continue;
            }
            plain.push_back(raw[i]);
        }
        return plain;
    }

    void restore() {
        if (saved_fd_ < 0) return;
        spdlog::default_logger()->flush();
        std::fflush(stdout);
        ::dup2(saved_fd_, STDOUT_FILENO);
        ::close(saved_fd_);
        saved_fd_ = -1;
    }

    std::string path_;
    int file_fd_ = -1;
    int saved_fd_ = -1;
};

/// The run a drain hands its outputs: `records` (which must outlive it) with their lines.
inline FormattedRun formatted(const std::vector<SensorMessage>& records) {
    JsonLinesFormatter formatter;
    FormattedRun run;
    run.assign(records, formatter);
    return run;
}

}  // namespace velto::test
