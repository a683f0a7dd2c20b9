// libFuzzer target for the serial line path without the port: received bytes, cut into reads at
// points taken from the input, go through the line assembly, the record parser of a kind taken
// from the input, and the payload serialisation. Besides the sanitizers' own reports (a stack
// overflow in a deep line's serialisation among them) it checks that no exception escapes (the
// JSON parser's rejections are handled inside), that no line exceeds the assembler's limit, that
// every payload is itself valid JSON, that the "json" kind counts at most one parse error per
// line, and that the flat-object fast path, wherever it takes a line, writes exactly the
// library's payload.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/flat_json_writer.hpp"
#include "drivers/line_assembler.hpp"
#include "drivers/record_parser.hpp"

namespace {

const char* const kKinds[] = {"json", "csv", "raw"};

[[noreturn]] void fail(const char* what, std::string_view line) {
    std::fprintf(stderr, "serial_line_fuzzer: %s (line of %zu bytes)\n", what, line.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Byte 0: parser kind and how many csv names; byte 1: read size (1..64 bytes per read).
    const std::string kind = kKinds[data[0] % 3];
    std::vector<std::string> names;
    for (int i = 0; i < (data[0] >> 2) % 4; ++i) names.push_back("n" + std::to_string(i % 2));
    const std::size_t read_size = 1 + data[1] % 64;
    const std::span<const std::uint8_t> stream(data + 2, size - 2);

    const velto::RecordParser parser(kind, names);
    std::atomic<std::uint64_t> parse_errors{0};
    velto::LineAssembler assembler;
    velto::FlatJsonWriter flat;
    for (std::size_t at = 0; at < stream.size(); at += read_size) {
        const auto chunk = stream.subspan(at, std::min(read_size, stream.size() - at));
        std::size_t pos = 0;
        while (pos < chunk.size()) {
            if (!assembler.take(chunk, pos)) break;
            const std::string line(assembler.line());
            assembler.next_line();
            if (line.empty() || line.find_first_of("\r\n") != std::string::npos) {
                fail("assembled line is empty or holds a line end", line);
            }
            if (line.size() > velto::LineAssembler::kMaxLineBytes) {
                fail("assembled line is longer than the limit", line);
            }
            const auto before = parse_errors.load();
            std::string payload;
            try {
                payload = velto::RecordParser::to_payload(parser.parse(line, parse_errors));
            } catch (const std::exception& e) {
                fail(e.what(), line);
            }
            if (parse_errors.load() - before > (kind == "json" ? 1u : 0u)) {
                fail("parse errors miscounted", line);
            }
            if (!nlohmann::json::accept(payload)) fail("payload is not valid JSON", line);
            std::string fast = "kept";
            if (flat.write(line, fast)) {
                if (kind == "json" && parse_errors.load() != before) {
                    fail("fast path took a line the library rejects", line);
                }
                if (kind == "json" && fast != "kept" + payload) fail("fast path differs", line);
            } else if (fast != "kept") {
                fail("fast path changed its output when declining", line);
            }
        }
    }
    return 0;
}
