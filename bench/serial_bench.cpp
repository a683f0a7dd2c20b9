// Serial ingestion through a real pseudo-terminal, for 60-byte JSON lines, in one run:
//   (a) the pseudo-terminal's own limit: a reader doing 4 KiB reads and splitting lines, no parsing;
//   (b) the serial driver end to end into the ring (chunked reads, JSON parse and dump, publish);
//   (c) the same driver reading one byte per system call.
// A writer thread streams the lines into the master side while the measured side reads the slave,
// first in 4 KiB writes (a burst, the hardest case), then one write per line (as a device sends).
// Every reader gets the same terminal: software flow control switched off beforehand, as sensor
// links are usually set up, and then the very settings the driver applies (the driver keeps the
// flow control it finds). (a) and (b) thus differ only in what the driver does with the bytes.
// One more row runs (b) on the terminal as created, where software flow control is on and the
// kernel's input path looks at every byte. (a) and (b) take turns over several rounds and each
// prints its median: the host's speed drifts within seconds. Prints lines per second and the
// ratios b/a and b/c, then the cost of turning one line into its payload text: the JSON library's
// parse and dump against the flat-object fast path.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench_stats.hpp"
#include "core/sensor_buffer.hpp"
#include "json/flat_json_writer.hpp"
#include "drivers/record_parser.hpp"
#include "drivers/serial_driver.hpp"
#include "drivers/serial_port.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using velto::bench::median;

struct Pty {
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        slave_path = ::ptsname(master);
    }
    ~Pty() { ::close(master); }
    // Terminal ioctls on the master act on the slave's settings.
    void set_software_flow_control(bool on) const {
        termios2 tio{};
        ::ioctl(master, TCGETS2, &tio);
        const auto flags = static_cast<tcflag_t>(IXON | IXOFF);
        tio.c_iflag = on ? (tio.c_iflag | flags) : (tio.c_iflag & ~flags);
        ::ioctl(master, TCSETS2, &tio);
    }
    bool canonical() const {
        termios2 tio{};
        return ::ioctl(master, TCGETS2, &tio) != 0 || (tio.c_lflag & ICANON) != 0;
    }
    int master;
    std::string slave_path;
};

// Lines like {"temp":21.53,"hum":40.1,"seq":12345} padded to 60 bytes with the line feed.
std::string make_stream(int lines) {
    std::string out;
    char line[128];
    for (int i = 0; i < lines; ++i) {
        const int n = std::snprintf(line, sizeof line, "{\"temp\":%d.%02d,\"hum\":%d.%d,\"seq\":%d",
                                    20 + i % 10, i % 100, 40 + i % 7, i % 10, 10000 + i % 90000);
        std::string text(line, static_cast<std::size_t>(n));
        text += ",\"pad\":\"";
        while (text.size() < 57) text += 'x';
        text += "\"}\n";
        out += text;
    }
    return out;
}

constexpr std::size_t kLineBytes = 60;

void write_all(int fd, const std::string& bytes, std::size_t write_size) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n =
            ::write(fd, bytes.data() + done, std::min(bytes.size() - done, write_size));
        if (n < 0) throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(n);
    }
}

double raw_limit(int lines, std::size_t write_size) {
    Pty pty;
    pty.set_software_flow_control(false);
    const auto stream = make_stream(lines);
    {
        // The driver's own settings, applied by its own code; they stay with the terminal.
        velto::SerialPort port;
        if (!port.open(pty.slave_path) || !port.read_settings() || !port.apply_settings(115200)) {
            throw std::runtime_error("cannot configure the pseudo-terminal");
        }
    }
    // A plain blocking reader, with nothing between the reads and the line split. The driver's
    // VMIN 0 would make a read with nothing queued return at once; VMIN 1 waits for a byte and
    // changes nothing in how the bytes are processed.
    const int fd = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || pty.canonical()) throw std::runtime_error("pseudo-terminal not in raw mode");
    termios2 tio{};
    ::ioctl(fd, TCGETS2, &tio);
    tio.c_cc[VMIN] = 1;
    ::ioctl(fd, TCSETS2, &tio);
    const auto start = Clock::now();
    std::thread writer([&] { write_all(pty.master, stream, write_size); });
    std::vector<char> buffer(4096);
    std::string line;
    int seen = 0;
    while (seen < lines) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        const char* p = buffer.data();
        const char* end = p + n;
        while (p < end) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (lf == nullptr) {
                line.append(p, end);
                break;
            }
            line.append(p, lf);
            ++seen;
            line.clear();
            p = lf + 1;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    ::close(fd);
    return seen / seconds;
}

double driver_rate(int lines, std::size_t chunk, std::size_t write_size,
                   bool software_flow_control = false) {
    Pty pty;
    pty.set_software_flow_control(software_flow_control);
    const auto stream = make_stream(lines);
    auto ring = std::make_unique<velto::SensorBuffer>();
    velto::SourceConfig config;
    config.id = "bench";
    config.protocol = "serial";
    config.options = {{"port", pty.slave_path}, {"parser", "json"}};
    velto::DriverSink sink(*ring);
    velto::SerialDriver driver(config, sink, chunk);
    driver.start();
    // Wait until the port is configured (canonical mode off), then stream.
    for (int i = 0; i < 5000 && pty.canonical(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = Clock::now();
    std::thread writer([&] { write_all(pty.master, stream, write_size); });
    // The consumer copies each record out into one reused block, as an application handing
    // records on would. Collecting a whole drain into a vector instead made that vector grow
    // (and copy itself) while the driver kept pushing, until the ring overflowed.
    std::vector<velto::SensorMessage> scratch(velto::SensorBuffer::kSlotCount);
    const auto copy_out = [&scratch](std::span<const velto::SensorMessage> run) {
        std::memcpy(scratch.data(), run.data(), run.size_bytes());
    };
    std::uint64_t published = 0;
    const auto deadline = start + std::chrono::seconds(120);
    while (published < static_cast<std::uint64_t>(lines) && Clock::now() < deadline) {
        ring->drain_runs(copy_out);
        published = driver.messages_sent() + driver.errors();
        // Poll like an application draining every millisecond: on a two-core machine a consumer
        // spinning on the ring would take the core the driver needs.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    driver.stop();
    if (driver.errors() != 0 || driver.parse_errors() != 0) {
        std::printf("  (errors %llu, parse errors %llu)\n",
                    static_cast<unsigned long long>(driver.errors()),
                    static_cast<unsigned long long>(driver.parse_errors()));
    }
    return static_cast<double>(published) / seconds;
}

// Best of several rounds of `lines` conversions, in nanoseconds per line.
template <typename Convert>
double ns_per_line(const std::vector<std::string>& lines, Convert convert) {
    double best = 1e300;
    for (int round = 0; round < 30; ++round) {
        const auto start = Clock::now();
        for (const auto& line : lines) convert(line);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        best = std::min(best, ns / static_cast<double>(lines.size()));
    }
    return best;
}

void payload_costs() {
    const auto stream = make_stream(10000);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < stream.size(); at += kLineBytes) {
        lines.push_back(stream.substr(at, kLineBytes - 1));  // without the line feed
    }
    velto::RecordParser parser("json", {});
    std::atomic<std::uint64_t> parse_errors{0};
    std::string payload;
    const double library = ns_per_line(lines, [&](const std::string& line) {
        payload = velto::RecordParser::to_payload(parser.parse(line, parse_errors));
    });
    velto::FlatJsonWriter flat;
    const double fast = ns_per_line(lines, [&](const std::string& line) {
        payload.clear();
        if (!flat.write(line, payload)) throw std::runtime_error("fast path declined a line");
    });
    std::printf("line to payload text, JSON library parse + dump : %8.1f ns/line\n", library);
    std::printf("line to payload text, flat-object fast path     : %8.1f ns/line (%.2f x faster)\n",
                fast, library / fast);
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::atoi(argv[1]) : 200000;
    constexpr int kRounds = 5;
    constexpr std::size_t kChunk = velto::SerialDriver::kReadChunkBytes;
    std::vector<double> a, b, b_flow_control;
    for (int round = 0; round < kRounds; ++round) {
        a.push_back(raw_limit(lines, 4096));
        b.push_back(driver_rate(lines, kChunk, 4096));
        b_flow_control.push_back(driver_rate(lines, kChunk, 4096, true));
    }
    const int byte_lines = lines / 20;
    const double c = driver_rate(byte_lines, 1, 4096);
    const int paced_lines = lines / 2;
    const double pa = raw_limit(paced_lines, kLineBytes);
    const double pb = driver_rate(paced_lines, kChunk, kLineBytes);
    const double ma = median(a);
    const double mb = median(b);
    const double mf = median(b_flow_control);

    std::printf("60-byte JSON lines through a pseudo-terminal, written 4 KiB at a time, "
                "software flow control off\n");
    std::printf("(a) raw limit, 4 KiB reads, no parsing : %10.0f lines/s "
                "(median of %d runs of %d lines)\n", ma, kRounds, lines);
    std::printf("(b) serial driver, 4 KiB reads, to ring: %10.0f lines/s "
                "(median of %d runs of %d lines)\n", mb, kRounds, lines);
    std::printf("(c) serial driver, 1-byte reads        : %10.0f lines/s (%d lines)\n", c,
                byte_lines);
    // The ratio within each round too: a and b of one round ran seconds apart, on the same host.
    std::vector<double> round_ratios;
    for (std::size_t i = 0; i < a.size(); ++i) round_ratios.push_back(b[i] / a[i]);
    std::printf("b/a = %.2f (median of the rounds' own b/a: %.2f, lowest %.2f)   b/c = %.1f\n",
                mb / ma, median(round_ratios),
                *std::min_element(round_ratios.begin(), round_ratios.end()), mb / c);
    std::printf("(b) on the terminal as created, software flow control on: %.0f lines/s, "
                "%.2f x (b)\n", mf, mf / mb);
    std::printf("the same lines written one line per write, as a device sends them\n");
    std::printf("(a) raw limit, 4 KiB reads, no parsing : %10.0f lines/s (%d lines)\n", pa,
                paced_lines);
    std::printf("(b) serial driver, 4 KiB reads, to ring: %10.0f lines/s (%d lines)\n", pb,
                paced_lines);
    std::printf("b/a = %.2f\n", pb / pa);
    payload_costs();
    return 0;
}
