# Sourced by the other scripts: installs what a fresh Debian machine lacks (system packages, a
# Python 3.13 virtual environment with the build and test requirements) and exports VELTO_PY.
# Safe to run again: every step checks first.
set -euo pipefail

VELTO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VELTO_VENV=${VELTO_VENV:-$VELTO_ROOT/.venv}
# clang brings libFuzzer for the fuzz targets (tests/fuzz/run_fuzz.sh).
DEBIAN_PACKAGES=(build-essential ninja-build libspdlog-dev nlohmann-json3-dev libgtest-dev
                 libboost-dev libreaderwriterqueue-dev clang pkg-config libmosquitto-dev
                 mosquitto mosquitto-clients
                 chromium chromium-driver  # the live view's tests in a real browser
                 prometheus)  # scrapes the metrics endpoint in its tests; brings promtool

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing Debian packages: ${missing[*]}" >&2
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

find_python313() {
    local candidate
    if command -v pyenv >/dev/null 2>&1; then
        for candidate in "$(pyenv root)"/versions/3.13*/bin/python3.13; do
            [ -x "$candidate" ] && { echo "$candidate"; return; }
        done
    fi
    for candidate in /usr/bin/python3.13 /usr/local/bin/python3.13 "$HOME"/.pyenv/versions/3.13*/bin/python3.13; do
        [ -x "$candidate" ] && "$candidate" -c 'pass' 2>/dev/null && { echo "$candidate"; return; }
    done
    echo "error: no Python 3.13 found (looked in pyenv and /usr); install python3.13" >&2
    return 1
}

if [ ! -x "$VELTO_VENV/bin/python" ]; then
    base_python=$(find_python313)
    echo "== creating virtual environment $VELTO_VENV with $base_python" >&2
    "$base_python" -m venv "$VELTO_VENV"
fi
VELTO_PY=$VELTO_VENV/bin/python
# nanobind 3.1 brings the instance pool the record type uses; an older one is upgraded.
if ! "$VELTO_PY" -c 'import nanobind, scikit_build_core, pytest, ninja, cmake, mypy, jsonschema, paho.mqtt, trustme
import aiohttp, plotly, selenium, prometheus_client
import numpy, pyarrow, polars, orjson, pandas, duckdb, serial
import importlib.metadata; importlib.metadata.version("types-jsonschema")
assert tuple(int(p) for p in nanobind.__version__.split(".")[:2]) >= (3, 1)' 2>/dev/null; then
    echo "== installing Python build and test requirements (about a minute the first time)" >&2
    "$VELTO_PY" -m pip install -q --upgrade pip >&2
    # One line per package as it is fetched and installed, so a first set-up is not silent.
    # pipefail: pip's own failure still fails the set-up.
    "$VELTO_PY" -m pip install --progress-bar off -r "$VELTO_ROOT/requirements-dev.txt" 2>&1 |
        { grep -E '^(Collecting|Successfully installed|ERROR)' >&2 || true; }
fi
export VELTO_ROOT VELTO_PY
export PATH=$VELTO_VENV/bin:$PATH
