#!/usr/bin/env bash
# The main job: builds everything and prints the ring benchmarks as tables.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$VELTO_ROOT"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_MODULE=OFF \
      -DVELTO_BUILD_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)" --target ring_bench
"$VELTO_PY" -m pip install --no-build-isolation -q "$VELTO_ROOT"
echo "== C++ ring benchmark"
build/bench/ring_bench
echo
echo "== Python drain benchmark"
(cd /tmp && "$VELTO_PY" "$VELTO_ROOT/bench/python_drain.py")
