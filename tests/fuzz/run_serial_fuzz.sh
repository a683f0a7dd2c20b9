#!/usr/bin/env bash
# Builds the serial line fuzzer with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs it for a bounded time. Usage: tests/fuzz/run_serial_fuzz.sh [seconds] [build-dir]
# Needs clang (Debian: apt-get install clang) and the nlohmann-json headers.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-60}"
out="${2:-$root/build/fuzz}"
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" \
    "$root/tests/fuzz/serial_line_fuzzer.cpp" \
    "$root/src/drivers/line_assembler.cpp" \
    "$root/src/drivers/flat_json_writer.cpp" \
    "$root/src/drivers/record_parser.cpp" \
    -o "$out/serial_line_fuzzer"
# Seeds: one line per parser kind, in the input layout (kind byte, read-size byte, stream).
printf '\x00\x07{"b": 2,  "a": [1, 2.50]}\r\n{"v": 1e400}\n' > "$out/corpus/json"
printf '\x00\x40{"temp":21.53,"hum":40.1,"seq":12345}\n{"b":-0,"a":1e5,"b":true,"c":null,"d":"x y"}\n' \
    > "$out/corpus/flat"
printf '\x05\x03 7,1.2.3,inf.5,,"x\r\n3000000000,0x1A\n' > "$out/corpus/csv"
printf '\x02\x00a\xffb\r\n\n\x00\n' > "$out/corpus/raw"
"$out/serial_line_fuzzer" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    "$out/corpus"
