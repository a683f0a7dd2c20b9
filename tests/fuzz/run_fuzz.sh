#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# each for a bounded time from seeds written here. Exits non-zero on any crash, sanitizer report,
# leak, input slower than 10 s (a hang) or memory beyond 2 GB (an unbounded growth).
# Usage: tests/fuzz/run_fuzz.sh [seconds per target] [build-dir]
# Needs clang (Debian: apt-get install clang), cmake, ninja and the library headers.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-60}"
out="${2:-$root/build/fuzz}"

cmake -S "$root" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVELTO_BUILD_MODULE=OFF -DVELTO_BUILD_FUZZ=ON -DVELTO_SANITIZE=address,undefined >/dev/null
cmake --build "$out" -j "$(nproc)" --target serial_line_fuzzer config_fuzzer

brackets() { head -c "$1" /dev/zero | tr '\0' "$2"; }

# Serial seeds, in the input layout (kind byte, read-size byte, stream): one per parser kind, a
# line nested 100,000 levels deep, and a line twice the assembler's limit.
serial="$out/corpus/serial_line"
mkdir -p "$serial"
printf '\x00\x07{"b": 2,  "a": [1, 2.50]}\r\n{"v": 1e400}\n' > "$serial/json"
printf '\x00\x40%s\n%s\n' '{"temp":21.53,"hum":40.1,"seq":12345}' \
    '{"b":-0,"a":1e5,"b":true,"c":null,"d":"x y"}' > "$serial/flat"
printf '\x05\x03 7,1.2.3,inf.5,,"x\r\n3000000000,0x1A\n' > "$serial/csv"
printf '\x02\x00a\xffb\r\n\n\x00\n' > "$serial/raw"
{ printf '\x00\x3f'; brackets 100000 '['; brackets 100000 ']'; printf '\n[1]\n'; } > "$serial/deep"
{ printf '\x02\x3f'; brackets 131072 'x'; printf '\nok\n'; } > "$serial/overlong"

# Configuration seeds: one source of each protocol on the emulated nodes, unread overflow, and
# options nested 200,000 levels deep.
config="$out/corpus/config"
mkdir -p "$config"
printf '%s' '{"sources":[' \
    '{"id":"s","protocol":"serial","options":{"port":"ttyS0","baudrate":9600,"parser":"csv",' \
    '"csv_fields":["a","b"]}},' \
    '{"id":"p","protocol":"spi","options":{"bus":"/fuzz/spidev","mode":3,"speed_hz":-1,' \
    '"transfer_length":8,"poll_interval_us":0}},' \
    '{"id":"i","protocol":"i2c","options":{"bus":"/fuzz/i2c","device_address":104,' \
    '"read_length":6,"poll_interval_us":0}}]}' > "$config/each_protocol"
printf '%s' '{"note": 1e400, "sources": [{"protocol": "spi", "options": {"speed_hz": 1e10}}]}' \
    > "$config/numbers"
{ printf '{"sources":[{"protocol":"serial","options":{"x":'
  brackets 200000 '['; brackets 200000 ']'; printf '}}]}'; } > "$config/deep"

# -close_fd_mask=1: the drivers' log lines go to standard output; only libFuzzer's own report
# (standard error) is kept.
for target in serial_line config; do
    echo "== fuzzing $target for ${seconds} s"
    "$out/${target}_fuzzer" "$out/corpus/$target" -dict="$root/tests/fuzz/$target.dict" \
        -max_total_time="$seconds" -max_len=1048576 -timeout=10 -rss_limit_mb=2048 \
        -close_fd_mask=1 -print_final_stats=1 2>"$out/$target.log" || {
        tail -n 60 "$out/$target.log" >&2
        echo "fuzz target $target failed; full report in $out/$target.log" >&2
        exit 1
    }
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)' "$out/$target.log" || true
done
