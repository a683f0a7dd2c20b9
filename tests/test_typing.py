"""The type information users get: the generated stubs of _velto_core, installed as a stub-only
package, match the checked-in reference, and mypy sees them and velto's own annotations."""

import difflib
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _velto_core

pytest.importorskip("mypy", reason="mypy comes with requirements-dev.txt")

REFERENCE = Path(__file__).parent / "stubs" / "_velto_core.pyi"

EXAMPLE = textwrap.dedent(
    """
    import json

    import _velto_core
    import velto
    from _velto_core import SensorBuffer, SensorMessage, VeltoRuntime
    from velto.shm import Record, read_latest


    def collect(config: dict[str, object]) -> list[SensorMessage]:
        with VeltoRuntime(json.dumps(config)) as rt:
            batch: list[SensorMessage] = rt.get_messages()
            stats: str = rt.get_stats()
            queued: int = rt.wait(min_messages=10, timeout=0.5)
            fd: int = rt.fileno()
            columns: dict[str, _velto_core.ColumnBatch] = rt.get_columns()
            for source_id, cols in columns.items():
                total: float = float(cols["temp"].sum()) + len(cols) + cols.fields_dropped
                names: list[str] = cols.names
            records = rt.get_records()
            sizes = records["payload_size"]
        return batch


    def inspect(msg: SensorMessage) -> tuple[str, str, float, bytes, int]:
        return msg.source_id, msg.protocol, msg.timestamp, msg.payload, msg.payload_size


    buffer = SensorBuffer(capacity=16)
    stored: bool = buffer.push(SensorMessage())
    drained: list[SensorMessage] = buffer.drain()
    pushed: int = buffer.total_pushed()
    version: str = _velto_core.version()
    result: dict[str, object] = _velto_core.benchmark_buffer(iterations=10)
    records: list[Record] = read_latest()
    latest: list[velto.Record] = velto.read_latest("/dev/shm/velto_shm")
    stamp: float = records[0].timestamp
    text: str = records[0].text
    opened: VeltoRuntime = velto.open({"sources": []})
    report: dict[str, object] = velto.stats(opened)
    """
)


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory: pytest.TempPathFactory) -> Path:
    # One cache for the module: the standard library is analysed once, not once per case.
    return tmp_path_factory.mktemp("mypy_cache")


def run_mypy(tmp_path: Path, cache: Path, source: str) -> subprocess.CompletedProcess[str]:
    script = tmp_path / "example.py"
    script.write_text(source)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--show-error-codes",
         "--cache-dir", str(cache), str(script)],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )


def test_installed_stubs_match_the_reference() -> None:
    installed = Path(_velto_core.__file__).parent / "_velto_core-stubs" / "__init__.pyi"
    assert installed.is_file(), f"no stub-only package beside {_velto_core.__file__}"
    got, want = installed.read_text(), REFERENCE.read_text()
    diff = "".join(difflib.unified_diff(want.splitlines(True), got.splitlines(True),
                                        str(REFERENCE), str(installed)))
    assert got == want, f"the bindings changed; review and copy the new stub:\n{diff}"


def test_mypy_accepts_correct_use(tmp_path: Path, mypy_cache: Path) -> None:
    done = run_mypy(tmp_path, mypy_cache, EXAMPLE)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize(
    ("line", "code"),
    [
        ('_velto_core.VeltoRuntime(b"{}")', "arg-type"),
        ("_velto_core.benchmark_buffer()", "call-arg"),
        ("_velto_core.benchmark_buffer(2.0)", "arg-type"),
        ('SensorMessage().payload = "text"', "assignment"),
        ("SensorMessage().source_id = b'id'", "assignment"),
        ("count: int = SensorBuffer().total_pushed", "assignment"),
        ("wrong: int = _velto_core.version()", "assignment"),
        ("read_latest(3)", "arg-type"),
        ("records[0].payload.encode()", "attr-defined"),
    ],
)
def test_mypy_refuses_a_wrong_call(tmp_path: Path, mypy_cache: Path, line: str, code: str) -> None:
    done = run_mypy(tmp_path, mypy_cache, EXAMPLE + line + "\n")
    assert done.returncode == 1, done.stdout + done.stderr
    errors = [l for l in done.stdout.splitlines() if ": error:" in l]
    last_line = len((EXAMPLE + line).splitlines())
    assert len(errors) == 1, done.stdout
    assert f"example.py:{last_line}:" in errors[0] and f"[{code}]" in errors[0], done.stdout


def test_velto_package_passes_strict_mypy(tmp_path: Path, mypy_cache: Path) -> None:
    # Checks the installed package (found through py.typed) against the generated stubs.
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(mypy_cache), "-p", "velto"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr
