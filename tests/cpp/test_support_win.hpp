// Helpers of the Windows tests (run under Wine by scripts/windows_test.sh): the default logger's
// lines, the pseudo-terminal feeder behind the test COM port (tests/wine/pty_feeder.py, driven
// over loopback), and a second process that reads a region back.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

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

/// Collects the default logger's lines while it lives. The Windows console sink writes to the
/// handle it took at creation, so standard output cannot be redirected as on Linux: the test
/// adds a sink of its own beside the console one, and takes it away again.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) {
        spdlog::default_logger()->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = spdlog::default_logger()->sinks();
        std::erase(sinks, sink_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const {
        std::lock_guard lock(sink_->lines_lock);
        return sink_->lines;
    }
    std::vector<std::string> messages(std::string_view level) const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            if (line.level == level) out.push_back(line.message);
        }
        return out;
    }

private:
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        std::mutex lines_lock;
        std::vector<LogLine> lines;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            const auto level = spdlog::level::to_string_view(msg.level);
            std::lock_guard lock(lines_lock);
            lines.push_back({std::string(level.data(), level.size()),
                             std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

/// The environment variable `name`, or a test failure naming what sets it.
inline std::string required_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error(std::string(name) +
                                 " is not set: run the Windows tests through "
                                 "scripts/windows_test.sh");
    }
    return value;
}

/// The COM port the feeder's pseudo-terminal stands behind ("COM1").
inline std::string test_port() { return required_env("VELTO_TEST_COM_PORT"); }

/// The Linux side of the test COM port: a pseudo-terminal whose master the feeder holds. Each
/// call sends one command line over loopback and waits for its "ok". Every feeder starts on a
/// fresh pseudo-terminal, so no test sees bytes or a hang-up left by another.
class PtyFeeder {
public:
    PtyFeeder() {
        WSADATA data{};
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup");
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (socket_ == INVALID_SOCKET) throw std::runtime_error("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port =
            ::htons(static_cast<u_short>(std::stoi(required_env("VELTO_PTY_CONTROL"))));
        address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot reach the pseudo-terminal feeder");
        }
        DWORD timeout_ms = 10000;  // every wait has a bound
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
                     sizeof timeout_ms);
        renew();
    }
    ~PtyFeeder() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
        ::WSACleanup();
    }
    PtyFeeder(const PtyFeeder&) = delete;
    PtyFeeder& operator=(const PtyFeeder&) = delete;

    /// Writes `bytes` on the master: the port receives them.
    void write(std::string_view bytes) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string line = "write ";
        for (const char c : bytes) {
            const auto byte = static_cast<unsigned char>(c);
            line += kHex[byte >> 4];
            line += kHex[byte & 15];
        }
        command(line);
    }
    /// Up to `count` bytes the port sent, waiting at most `timeout_ms` for them.
    std::string read(std::size_t count, int timeout_ms) {
        const std::string hex = command("read " + std::to_string(count) + " " +
                                        std::to_string(timeout_ms));
        std::string out;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        return out;
    }
    /// Bytes the port has received and not read yet, as the terminal counts them.
    std::size_t queued() { return std::stoul(command("queued")); }
    /// The terminal's flags as the port set them: "cstopb=0 crtscts=1 ixon=0 ixoff=0 speed=9600".
    std::string settings() { return command("settings"); }
    /// Sets terminal flags by name ("crtscts=1 ixon=1"), as a device's last user left them.
    void set_flags(const std::string& assignments) { command("set " + assignments); }
    /// Closes the master: the port's device has gone.
    void hang_up() { command("hangup"); }
    /// A fresh pseudo-terminal behind the same COM port.
    void renew() { command("renew"); }

private:
    /// Sends one command; returns what followed "ok" in the reply.
    std::string command(const std::string& text) {
        const std::string line = text + "\n";
        if (::send(socket_, line.data(), static_cast<int>(line.size()), 0) !=
            static_cast<int>(line.size())) {
            throw std::runtime_error("feeder: send failed");
        }
        // One reply line, read in blocks (a read's reply can be large); nothing follows it.
        std::string reply;
        char block[4096];
        while (reply.empty() || reply.back() != '\n') {
            const int got = ::recv(socket_, block, sizeof block, 0);
            if (got <= 0) break;
            reply.append(block, static_cast<std::size_t>(got));
        }
        if (!reply.empty() && reply.back() == '\n') reply.pop_back();
        if (reply != "ok" && !reply.starts_with("ok ")) {
            throw std::runtime_error("feeder: '" + text.substr(0, 40) + "' -> '" + reply + "'");
        }
        return reply.size() > 3 ? reply.substr(3) : std::string();
    }

    SOCKET socket_ = INVALID_SOCKET;
};

/// Runs `command` (through the command interpreter) and returns its standard output; `status`
/// gets its exit status.
inline std::string run_process(const std::string& command, int& status) {
    FILE* pipe = ::_popen(command.c_str(), "rb");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    status = ::_pclose(pipe);
    return out;
}

/// A file beside this test program.
inline std::string beside_test_program(const std::string& file) {
    char path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path, length);
    dir.erase(dir.find_last_of("\\/") + 1);
    return dir + file;
}

}  // namespace velto::test
