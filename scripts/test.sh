#!/usr/bin/env bash
# Every test: the C++ suite under AddressSanitizer with UndefinedBehaviorSanitizer, then again
# under ThreadSanitizer, then each fuzz target for a bounded time (VELTO_FUZZ_SECONDS, default
# 60), then the installed module under pytest, then the soak of devices that come and go (about
# 60 s; it prints its figures and fails the run when a check fails), then the Windows stage: the
# C++ core, its tests and the module cross-built with mingw-w64 and run under Wine
# (scripts/windows_test.sh; VELTO_WINDOWS=0 leaves it out).
#
# Each stage prints one line when it starts and one when it ends (passed or FAILED, and its time);
# a table of all of them closes the run, whose status is 1 when any stage failed. A failed stage
# does not stop the ones that do not depend on it. ctest's per-test lines go to a log beside the
# build (build/<suite>/ctest.log); the console keeps the failures with their output and ctest's
# summary line. pytest's own summary line stays.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$VELTO_ROOT"
jobs=$(nproc)
names=() results=() times=()

# stage NAME COMMAND...: runs one stage, records its result and time; never stops the script.
stage() {
    local name=$1 started=$SECONDS status=0
    shift
    echo "== [$(( ${#names[@]} + 1 ))] $name"
    "$@" || status=$?
    local took=$(( SECONDS - started ))
    names+=("$name") times+=("$(( took / 60 ))m$(printf %02d $(( took % 60 )))s")
    if [ "$status" -eq 0 ]; then
        results+=("passed")
        echo "== $name: passed in ${times[-1]}"
    else
        results+=("FAILED")
        echo "== $name: FAILED (status $status) after ${times[-1]}"
    fi
    return 0
}

passed() {  # NAME: whether that stage passed
    local i
    for i in "${!names[@]}"; do
        [ "${names[$i]}" = "$1" ] && [ "${results[$i]}" = "passed" ] && return 0
    done
    return 1
}

# The build's progress lines ("[12/80] Building CXX object ...") say nothing once it works;
# warnings and errors stay.
quiet_build() {
    local status=0
    "$@" 2>&1 | grep -Ev '^\[[0-9]+/[0-9]+\] ' || status=${PIPESTATUS[0]}
    return "$status"
}

run_cpp_suite() {  # build dir, sanitizers
    local dir=$1 sanitize=$2 status=0
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTO_BUILD_MODULE=OFF \
          -DVELTO_BUILD_TESTS=ON -DVELTO_SANITIZE="$sanitize" >/dev/null
    quiet_build cmake --build "$dir" -j "$jobs" || return
    # Every test's start and pass lines go to the log only; failures (with their output, from
    # --output-on-failure) and the summary come to the console.
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" >"$dir/ctest.log" 2>&1 || status=$?
    grep -Ev '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$|^$' \
        "$dir/ctest.log" || true
    echo "   (every test's line: $dir/ctest.log)"
    return "$status"
}

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    stage "C++ tests, ASan+UBSan" run_cpp_suite build/cpp-asan address,undefined
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    stage "C++ tests, TSan" run_cpp_suite build/cpp-tsan thread

stage "fuzz targets" "$VELTO_ROOT/tests/fuzz/run_fuzz.sh" "${VELTO_FUZZ_SECONDS:-60}" build/fuzz

run_pytest() (
    cd "$VELTO_ROOT/tests"
    "$VELTO_PY" -m pytest -q "$VELTO_ROOT/tests" "$@"
)

stage "module build and install" "$VELTO_PY" -m pip install --no-build-isolation -q "$VELTO_ROOT"
if passed "module build and install"; then
    stage "pytest" run_pytest "$@"
    stage "soak: devices that come and go" "$VELTO_PY" "$VELTO_ROOT/bench/soak_reconnect.py" --seconds 60
fi
# The Windows stage runs unless VELTO_WINDOWS=0 (a machine without room for Wine and mingw-w64);
# its own last line and the summary give its time.
if [ "${VELTO_WINDOWS:-1}" != 0 ]; then
    stage "Windows core and module under Wine" "$VELTO_ROOT/scripts/windows_test.sh"
fi

echo
echo "== summary"
failed=0
for i in "${!names[@]}"; do
    printf '   %-34s %-7s %s\n' "${names[$i]}" "${results[$i]}" "${times[$i]}"
    [ "${results[$i]}" = "passed" ] || failed=1
done
exit $failed
