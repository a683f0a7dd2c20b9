// JSON lines formatting benchmark: what one line of `velto run` costs in the C++ formatter, beside
// the JSON library's own validity check (nlohmann::json::accept) and its parse and compact dump
// of the same payload, all measured in one run. Times are this thread's CPU time, so a machine
// shared with other work slows the figures less than it would wall-clock ones. Prints a table;
// asserts nothing about speed.
#include <time.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_stats.hpp"
#include "core/sensor_message.hpp"
#include "json/json_lines_formatter.hpp"

namespace {

using velto::SensorMessage;

double thread_cpu_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

constexpr int kLines = 200'000;
constexpr int kRounds = 7;

// Keeps the optimiser from dropping work whose result is never read.
void keep(const void* data) { asm volatile("" : : "g"(data) : "memory"); }

SensorMessage message(std::string_view payload) {
    SensorMessage msg;
    msg.set_source_id("bench");
    msg.set_protocol("serial");
    msg.timestamp = 1797312001.2251;
    msg.set_payload({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    msg.payload_size = static_cast<std::uint32_t>(payload.size());
    return msg;
}

template <typename Body>
double ns_per_line(Body&& body) {
    std::vector<double> rounds;
    for (int round = 0; round < kRounds; ++round) {
        const double start = thread_cpu_ns();
        for (int i = 0; i < kLines; ++i) body();
        rounds.push_back((thread_cpu_ns() - start) / kLines);
    }
    return velto::bench::median(rounds);
}

}  // namespace

int main() {
    // A 60-byte serial line of the end-to-end benchmarks as the driver stores it: 59 bytes.
    const std::string payload = R"({"hum":40.25,"pad":"xxxxxxxxxx","seq":123456,"temp_c":21.5})";
    const std::string nested = R"({"imu":{"acc":[0.01,-9.81,0.5],"ok":true},"tags":["a",null]})";
    const std::string binary = std::string("\x00\x9f\xff\x10\x01\x02\x03\x04", 8);
    velto::JsonLinesFormatter formatter;
    std::string out;
    const auto line = [&](const SensorMessage& msg) {
        return ns_per_line([&] {
            out.clear();
            formatter.append_line(msg, out);
            keep(out.data());
        });
    };
    const auto flat_msg = message(payload), nested_msg = message(nested), binary_msg = message(binary);
    const double flat_ns = line(flat_msg);
    const double nested_ns = line(nested_msg);
    const double binary_ns = line(binary_msg);
    const double accept_ns = ns_per_line([&] {
        const bool ok = nlohmann::json::accept(payload);
        keep(&ok);
    });
    const double roundtrip_ns = ns_per_line([&] {
        out = nlohmann::json::parse(payload).dump();
        keep(out.data());
    });
    std::printf("%-58s %12s %8s\n", "scenario", "CPU ns/line", "ratio");
    std::printf("%-58s %12.1f %8.2f\n", "JsonLinesFormatter, flat 59-byte JSON payload", flat_ns, 1.0);
    std::printf("%-58s %12.1f %8.2f\n", "JsonLinesFormatter, nested JSON payload", nested_ns,
                nested_ns / flat_ns);
    std::printf("%-58s %12.1f %8.2f\n", "JsonLinesFormatter, 8 binary bytes (base64)", binary_ns,
                binary_ns / flat_ns);
    std::printf("%-58s %12.1f %8.2f\n", "nlohmann::json::accept of the flat payload alone", accept_ns,
                accept_ns / flat_ns);
    std::printf("%-58s %12.1f %8.2f\n", "nlohmann::json parse + dump of the flat payload alone",
                roundtrip_ns, roundtrip_ns / flat_ns);
    return 0;
}
