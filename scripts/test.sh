#!/usr/bin/env bash
# Every test: the C++ suite under AddressSanitizer with UndefinedBehaviorSanitizer, then again
# under ThreadSanitizer, then each fuzz target for a bounded time (VELTO_FUZZ_SECONDS, default
# 60), then the installed module under pytest, then the soak of devices that come and go (about
# 60 s; it prints its figures and fails the run when a check fails), then the Windows stage: the
# C++ core and its tests cross-built with mingw-w64 and run under Wine (scripts/windows_test.sh).
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$VELTO_ROOT"
jobs=$(nproc)

run_cpp_suite() {  # build dir, sanitizers
    local dir=$1 sanitize=$2
    echo "== C++ tests with -fsanitize=$sanitize"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTO_BUILD_MODULE=OFF \
          -DVELTO_BUILD_TESTS=ON -DVELTO_SANITIZE="$sanitize" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_cpp_suite build/cpp-asan address,undefined
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_cpp_suite build/cpp-tsan thread

echo "== fuzz targets"
"$VELTO_ROOT/tests/fuzz/run_fuzz.sh" "${VELTO_FUZZ_SECONDS:-60}" build/fuzz

echo "== building and installing the module"
"$VELTO_PY" -m pip install --no-build-isolation -q "$VELTO_ROOT"
echo "== pytest"
cd "$VELTO_ROOT/tests"
"$VELTO_PY" -m pytest -q "$VELTO_ROOT/tests" "$@"
echo "== soak: devices that come and go"
"$VELTO_PY" "$VELTO_ROOT/bench/soak_reconnect.py" --seconds 60
echo "== Windows: the C++ core cross-built and run under Wine"
"$VELTO_ROOT/scripts/windows_test.sh"
