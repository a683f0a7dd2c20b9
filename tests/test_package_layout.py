"""The velto package is split by job: reading a record format or a shared region must not pull
in the run loop, its outputs or the terminal."""

import subprocess
import sys

import pytest

# What each entry point may load of the package, and what it must not.
CASES = [
    # The package itself: the `velto` command imports it first and loads the rest (the core with
    # it) inside main(), with SIGINT held; the region reader comes on first use.
    ("import velto", "velto", {"velto.shm", "velto.run_loop", "velto.terminal", "velto.config"}),
    ("import velto.records", "velto.records", {"velto.run_loop", "velto.terminal", "velto.config"}),
    ("import velto.shm", "velto.shm", {"velto.run_loop", "velto.terminal", "velto.records"}),
    ("import velto.config", "velto.config",
     {"velto.run_loop", "velto.terminal", "velto.records", "velto.outputs"}),
    # An output module loads what it needs, not the loop, the terminal or the other outputs.
    ("import velto.outputs.mqtt", "velto.outputs.mqtt",
     {"velto.run_loop", "velto.terminal", "velto.outputs.lines", "velto.outputs.view"}),
    ("import velto.outputs.lines", "velto.outputs.lines",
     {"velto.run_loop", "velto.terminal", "velto.outputs.mqtt", "velto.view"}),
    ("import velto.outputs.record", "velto.outputs.record",
     {"velto.run_loop", "velto.terminal", "velto.outputs.lines", "velto.outputs.mqtt",
      "velto.view"}),
    # Reading a recording needs neither the loop nor the outputs.
    ("import velto.recording", "velto.recording",
     {"velto.run_loop", "velto.terminal", "velto.outputs", "velto.replay"}),
    ("import velto.outputs.metrics", "velto.outputs.metrics",
     {"velto.run_loop", "velto.terminal", "velto.view", "velto.outputs.lines",
      "velto.outputs.mqtt", "velto.outputs.view"}),
    ("import velto.terminal", "velto.terminal", {"velto.run_loop", "velto.records"}),
    # The command itself: `velto shm` on a region that is not there fails after its imports.
    ("import velto.cli; velto.cli.main(['shm', '--path', '/nonexistent/velto-layout-test'])",
     "velto.shm", {"velto.run_loop", "velto.terminal", "velto.outputs", "velto.view"}),
]


@pytest.mark.parametrize(("code", "needed", "forbidden"), CASES, ids=[c[0][:40] for c in CASES])
def test_entry_point_loads_only_its_own_job(code: str, needed: str, forbidden: set[str]) -> None:
    probe = code + "\nimport sys\nprint(' '.join(sorted(m for m in sys.modules if m.startswith('velto'))))"
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
    loaded = set(done.stdout.strip().splitlines()[-1].split()) if done.stdout.strip() else set()
    assert needed in loaded, (done.stdout, done.stderr)
    assert not loaded & forbidden, f"{code!r} loaded {sorted(loaded & forbidden)}"
