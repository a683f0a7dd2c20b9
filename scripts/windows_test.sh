#!/usr/bin/env bash
# The Windows stage: cross-builds the C++ core, its GoogleTest suite and the Python module for
# 64-bit Windows with mingw-w64 and runs the suite and the module's smoke test under Wine,
# headless, with COM1 on a pseudo-terminal. Installs what it needs itself (the Debian packages
# below; GoogleTest is cross-built from Debian's source; a pinned Windows CPython comes from
# PyPI). VELTO_WINDOWS_MODULE=0 leaves the module out. Sourced helpers come from setup.sh and
# windows_module.sh. Ends with one summary line; exits non-zero on a failure.
#   scripts/windows_test.sh [gtest filter]
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
source "$(dirname "${BASH_SOURCE[0]}")/windows_module.sh"
cd "$VELTO_ROOT"
stage_started=$SECONDS

WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 googletest)
missing=()
for pkg in "${WINDOWS_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing Debian packages for the Windows build: ${missing[*]}" >&2
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

toolchain=$VELTO_ROOT/cmake/mingw-w64.cmake
deps=$VELTO_ROOT/build/win-deps
build=$VELTO_ROOT/build/win
jobs=$(nproc)

# Header-only dependencies, from Debian's headers. Only these folders go on the Windows include
# path: /usr/include itself would put the C library's headers before mingw's.
mkdir -p "$deps/include"
for dir in spdlog fmt nlohmann; do
    ln -sfn "/usr/include/$dir" "$deps/include/$dir"
done
# GoogleTest, cross-built once from Debian's source.
if [ ! -f "$deps/gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
    echo "== cross-building GoogleTest"
    cmake -S /usr/src/googletest -B "$deps/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
          -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
          -DCMAKE_INSTALL_PREFIX="$deps/gtest" >/dev/null
    nice -n 10 cmake --build "$deps/gtest-build" -j "$jobs" >/dev/null
    cmake --install "$deps/gtest-build" >/dev/null
fi

# The module is built beside the suite, against a Windows CPython, unless left out.
with_module=${VELTO_WINDOWS_MODULE:-1}
module_flags=(-DVELTO_BUILD_MODULE=OFF)
if [ "$with_module" != 0 ]; then
    fetch_windows_python
    module_flags=(-DVELTO_BUILD_MODULE=ON -DVELTO_WINDOWS_PYTHON="$WINDOWS_PYTHON_DIR"
                  -DVELTO_HOST_PYTHON="$VELTO_PY")
fi

build_started=$SECONDS
echo "== cross-building the C++ core, its tests$([ "$with_module" != 0 ] && echo " and the module") for Windows"
# -O1 without debug information: the suite runs the same, and the cross build costs less.
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DVELTO_BUILD_TESTS=ON "${module_flags[@]}" \
      -DVELTO_WINDOWS_DEPS="$deps" -DGTest_DIR="$deps/gtest/lib/cmake/GTest" 2>&1 |
    { grep -Ev "^(CMake Warning|  Build the Python module|  meant for the C\+\+)" || true; } >/dev/null
# Progress lines go; warnings and errors stay. pipefail (setup.sh) carries the build's status.
nice -n 10 cmake --build "$build" -j "$jobs" | { grep -Ev '^\[[0-9]+/[0-9]+\] ' || true; } ||
    { echo "error: the Windows cross build failed" >&2; exit 1; }
build_seconds=$((SECONDS - build_started))

# --- Wine, headless, in a prefix of our own ---
export WINEPREFIX=$VELTO_ROOT/build/wine
export WINEDEBUG=-all
# No Mono or Gecko download prompts; no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
com_link=$WINEPREFIX/velto_com1
feeder_pid=""

cleanup() {
    [ -n "$feeder_pid" ] && kill "$feeder_pid" 2>/dev/null
    wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

# Wine creates dosdevices/com1 at every wineserver start, pointing at /dev/ttyS0 unless its
# registry names another device: as root a test would then write to the machine's real serial
# port without an error. The mapping is set first, and checked before every run.
# Wine also maps COM2 and up onto the machine's /dev/ttyS*: those links are removed, so a test
# that opens a missing port meets no device.
check_com1() {
    local target link
    target=$(readlink "$WINEPREFIX/dosdevices/com1" 2>/dev/null || true)
    if [ "$target" != "$com_link" ]; then
        echo "error: Wine's COM1 points at '${target:-nothing}', not at $com_link; not running" >&2
        exit 1
    fi
    for link in "$WINEPREFIX"/dosdevices/com*; do
        [ "$link" = "$WINEPREFIX/dosdevices/com1" ] || rm -f "$link"
    done
}

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== creating the Wine prefix $WINEPREFIX"
    wineboot -i >/dev/null 2>&1
fi
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$com_link" /f >/dev/null 2>&1
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
# A persistent server: each program then starts in a few tens of milliseconds.
# Its own output (object dumps on signals, warnings) goes to a log of its own.
wineserver -p >"$WINEPREFIX/wineserver.log" 2>&1
wine cmd /c exit >/dev/null 2>&1  # lets the server lay out dosdevices for the mapping
check_com1

# The serial device behind COM1: the feeder holds the pseudo-terminal's master.
coproc FEEDER { exec "$VELTO_PY" "$VELTO_ROOT/tests/wine/pty_feeder.py" --link "$com_link"; }
feeder_pid=$FEEDER_PID
read -r -t 10 -u "${FEEDER[0]}" feeder_port || { echo "error: the pty feeder did not start" >&2; exit 1; }
export VELTO_TEST_COM_PORT=COM1 VELTO_PTY_CONTROL=$feeder_port

echo "== C++ tests under Wine"
check_com1
cpp_status=0
filter=${1:-*}
wine "$build/velto_tests.exe" --gtest_filter="$filter" </dev/null || cpp_status=$?

# The module's smoke test, while Wine and COM1 are still set up.
module_status=0 module_note=""
if [ "$with_module" != 0 ]; then
    check_com1
    windows_module_smoke "$build" || module_status=$?
    module_note="; module smoke test $([ $module_status -eq 0 ] && echo passed || echo FAILED)"
fi

echo "== Windows stage: C++ suite $([ $cpp_status -eq 0 ] && echo passed || echo FAILED) under Wine$module_note;" \
     "$((SECONDS - stage_started)) s in all, $build_seconds s of them building"
[ $cpp_status -eq 0 ] && exit $module_status
exit $cpp_status
