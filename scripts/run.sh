#!/usr/bin/env bash
# The main job: does all the set-up, builds and installs the module with the velto package, then
# runs `velto demo` on emulated sensors (arguments are passed on, e.g. --duration 30 --rate 50;
# --view 8765 serves a live page of the data at http://127.0.0.1:8765/).
# `scripts/run.sh bench` prints the benchmark tables instead: the C++ ring, serial and formatting
# benchmarks, `velto bench`, and, when pyserial is installed, the pyserial comparisons
# bench/ingest_bench.py and bench/run_bench.py (`velto run` end to end).
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$VELTO_ROOT"

# The first build compiles the whole module (a few minutes on two cores); later ones only what
# changed. Its progress is shown one line per compiled file ("[12/50] velto_core:
# src/core/sensor_buffer.cpp"); pip's whole output is kept in build/pip-install.log, and its end
# is shown when the build fails.
build_log="$VELTO_ROOT/build/pip-install.log"
mkdir -p "$VELTO_ROOT/build"
echo "== building and installing the module and the velto command (log: $build_log)" >&2
started=$SECONDS
build_status=0
"$VELTO_PY" -m pip install --no-build-isolation -v "$VELTO_ROOT" 2>&1 | tee "$build_log" |
    sed -nu -E 's|^ *(\[[0-9]+/[0-9]+\]) Building CXX object CMakeFiles/([^/]*)\.dir/(.*/)?(src/.*)\.o$|   \1 \2: \4|p;
                s|^ *(\[[0-9]+/[0-9]+\]) Linking .* (\S+)$|   \1 linking \2|p;
                s|^ *Successfully installed (.*)|   installed \1|p' >&2 || build_status=$?
if [ "$build_status" -ne 0 ]; then
    echo "== the build failed; the end of $build_log:" >&2
    tail -n 40 "$build_log" >&2
    exit "$build_status"
fi
echo "== built and installed in $(( SECONDS - started )) s" >&2

path_hint() {
    echo "== velto is installed in $VELTO_VENV/bin: put it on PATH with" >&2
    echo "     source $VELTO_VENV/bin/activate" >&2
    echo "   (or run $VELTO_VENV/bin/velto); then try: velto ports, velto run --port /dev/ttyUSB0" >&2
}
trap path_hint EXIT
cd /tmp  # run against the installed package, not the checkout
if [ "${1:-}" = "bench" ]; then
    shift
    cmake -S "$VELTO_ROOT" -B "$VELTO_ROOT/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DVELTO_BUILD_MODULE=OFF -DVELTO_BUILD_BENCH=ON >/dev/null
    cmake --build "$VELTO_ROOT/build/bench" -j "$(nproc)" --target ring_bench serial_bench \
          format_bench >&2
    echo "== C++ ring benchmark"
    "$VELTO_ROOT/build/bench/ring_bench"
    echo
    echo "== C++ serial ingestion benchmark"
    "$VELTO_ROOT/build/bench/serial_bench"
    echo
    echo "== C++ JSON lines formatting benchmark"
    "$VELTO_ROOT/build/bench/format_bench"
    echo
    "$VELTO_PY" -m velto bench "$@"
    if "$VELTO_PY" -c 'import serial' 2>/dev/null; then
        "$VELTO_PY" "$VELTO_ROOT/bench/ingest_bench.py"
        "$VELTO_PY" "$VELTO_ROOT/bench/run_bench.py"
    else
        echo "(bench/ingest_bench.py and bench/run_bench.py compare against pyserial:" \
             "pip install pyserial to run them)"
    fi
    exit 0
fi
status=0
"$VELTO_PY" -m velto demo "$@" || status=$?
case " $* " in
    *" --view"*) ;;
    *) echo "== to watch the data live in a browser: scripts/run.sh --view 8765, then open" \
            "http://127.0.0.1:8765/ (charts per source, rates, errors, ring fill)" >&2 ;;
esac
exit $status
