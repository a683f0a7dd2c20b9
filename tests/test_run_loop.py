"""The run loop of `velto run` and `velto demo` seen from its outputs: the Output protocol's calls
and their order, the stream without a descriptor that is written from Python, and the end of a run
that never started its sources. Against a real runtime reading a pseudo-terminal."""

from __future__ import annotations

import io
import json
import os
import re
from collections.abc import Iterator
from pathlib import Path

import pytest

import _velto_core
from runtime_support import Log, SerialPty, record_line, serial_config
from velto.config import ConfigError
from velto.outputs import OutputContext, RunStats
from velto.outputs.lines import LinesOutput
from velto.outputs.mqtt import MqttOutput
from velto.run_loop import run_runtime


class Recorder:
    """An output of its own, defined here and nowhere else: it records every call the run loop
    makes and counts the snapshots it was given."""

    name = "recorder"
    grace_s = 0.5

    def __init__(self, calls: list[str], fail: str | None = None) -> None:
        self.calls = calls
        self.fail = fail
        self.last: RunStats | None = None
        self.drivers_at_attach: list[object] | None = None
        self.snapshots = 0
        self.grace: float | None = None

    def attach(self, context: OutputContext) -> None:
        self.calls.append(f"{self.name}.attach")
        self.drivers_at_attach = json.loads(context.runtime.get_stats())["drivers"]
        if self.fail is not None:
            raise ConfigError(self.fail)

    def on_stats(self, stats: RunStats) -> None:
        self.calls.append(f"{self.name}.on_stats")
        self.last = stats
        self.snapshots += 1

    def status(self) -> str:
        return f"{self.name} {self.snapshots}"

    def messages_written(self) -> int | None:
        return None

    def finish(self, grace_s: float) -> None:
        self.calls.append(f"{self.name}.finish")
        self.grace = grace_s

    def summary(self) -> list[str]:
        self.calls.append(f"{self.name}.summary")
        return [f"  {self.name}: {self.snapshots} snapshots"]

    def close(self) -> None:
        self.calls.append(f"{self.name}.close")


@pytest.fixture
def pty() -> Iterator[SerialPty]:
    p = SerialPty()
    yield p
    p.close()


def run(config: str, outputs: list, pty: SerialPty | None = None, lines: int = 0,
        duration: float = 1.5) -> tuple[int, str]:
    err = io.StringIO()

    def started() -> None:
        if pty is not None:
            pty.write_in_background(record_line("a", i) for i in range(lines))

    with Log():
        code = run_runtime(config, outputs, duration=duration, interval=0.005, err=err,
                           on_started=started)
    return code, err.getvalue()


def test_outputs_are_called_through_the_protocol_in_order(pty, region_name, tmp_path: Path):
    calls: list[str] = []
    first, second = Recorder(calls), Recorder(calls)
    second.name = "second"
    with open(tmp_path / "out.jsonl", "w", encoding="utf-8") as out:
        code, err = run(serial_config(("a", pty), region=region_name),
                        [LinesOutput(out), first, second], pty, lines=300)
    assert code == 0, err
    # Attached before any source started; the last snapshot is taken after the last drain.
    assert first.drivers_at_attach == [] and second.drivers_at_attach == []
    # Attached in order; a snapshot for each at every stats period while it runs; at the end
    # finished, given the last figures, asked for their summary lines, and closed in reverse.
    assert calls[:2] == ["recorder.attach", "second.attach"]
    assert calls[-8:] == ["recorder.finish", "second.finish", "recorder.on_stats",
                          "second.on_stats", "recorder.summary", "second.summary",
                          "second.close", "recorder.close"]
    periods = calls[2:-8]
    assert periods == ["recorder.on_stats", "second.on_stats"] * (len(periods) // 2)
    assert len(periods) // 2 >= 5  # every 0.2 s for 1.5 s
    assert first.last is not None and first.last.drain["sources"] == {"a": 300}
    assert first.last.runtime["total_pushed"] == 300 and first.last.runtime["buffer_size"] == 0
    assert json.loads(first.last.runtime_json) == first.last.runtime
    # The run waits for the longest grace any output asks for: the data stream's.
    assert first.grace == second.grace == 2.0
    summary = err.splitlines()
    assert summary[0].startswith("velto: stopped at the end of --duration; ran ")
    assert summary[0].endswith(" s, 300 messages written")
    assert summary[-3:] == [
        "  output: lines_written=300 lines_dropped=0 bytes_written="
        f"{(tmp_path / 'out.jsonl').stat().st_size}",
        f"  recorder: {first.snapshots} snapshots", f"  second: {second.snapshots} snapshots"]
    lines = (tmp_path / "out.jsonl").read_text().splitlines()
    assert [json.loads(line)["payload"]["seq"] for line in lines] == list(range(300))


def test_a_stream_without_a_descriptor_gets_its_lines_from_python(pty, region_name):
    calls: list[str] = []
    out = io.StringIO()  # no descriptor: the core cannot write to it
    code, err = run(serial_config(("a", pty), region=region_name),
                    [LinesOutput(out), Recorder(calls)], pty, lines=200)
    assert code == 0, err
    records = [json.loads(line) for line in out.getvalue().splitlines()]
    assert [r["payload"]["seq"] for r in records] == list(range(200))
    assert {r["source_id"] for r in records} == {"a"}
    summary = err.splitlines()
    assert summary[0].endswith(" s, 200 messages written")
    # No line of the core's output: the lines did not go through it.
    assert not any(line.startswith("  output:") for line in summary)
    assert summary[-2].startswith("  ring: total_pushed=200 ")
    assert re.fullmatch(r"  recorder: \d+ snapshots", summary[-1]), summary


def test_outputs_of_the_core_loop_need_a_descriptor(pty, region_name):
    # The Python drain takes the runtime's messages: an output of the core's loop would get none.
    broker = MqttOutput(_velto_core.MqttSettings(host="127.0.0.1", port=1))
    with pytest.raises(ValueError, match="needs the data stream to have a descriptor"):
        run(serial_config(("a", pty), region=region_name), [LinesOutput(io.StringIO()), broker])


@pytest.mark.parametrize("case, message", [
    ("attach fails", "the recorder cannot work"),
    ("unknown protocol", "no source started: every entry has an unknown protocol or none"),
    ("option refused", "configuration refused: "),
])
def test_a_run_that_cannot_start_closes_every_output_once(pty, region_name, tmp_path: Path,
                                                          case: str, message: str):
    calls: list[str] = []
    failing = Recorder(calls, fail=message if case == "attach fails" else None)
    later = Recorder(calls)
    later.name = "later"
    document = json.loads(serial_config(("a", pty), region=region_name))
    if case == "unknown protocol":
        document["sources"][0]["protocol"] = "carrier-pigeon"
    elif case == "option refused":
        document["sources"][0]["options"]["baudrate"] = "fast"
    with open(tmp_path / "out.jsonl", "w", encoding="utf-8") as out, Log() as log:
        with pytest.raises(ConfigError, match=message):
            run_runtime(json.dumps(document), [LinesOutput(out), failing, later], duration=5,
                        interval=0.005, err=io.StringIO())
        opened = [text for _, text in log.lines() if text.startswith("Opened serial port")]
    assert opened == []
    attached = ["recorder.attach"] if case == "attach fails" else ["recorder.attach",
                                                                   "later.attach"]
    assert calls == attached + ["later.close", "recorder.close"]
    assert os.path.getsize(tmp_path / "out.jsonl") == 0


class AfterDrain(Recorder):
    """An output with work after every drain: it registers it with the context, and can fail
    there as a failing write of the data does."""

    name = "hooked"

    def __init__(self, calls: list[str], fail_after: int | None = None) -> None:
        super().__init__(calls)
        self.fail_after = fail_after
        self.drained_seen: list[int] = []
        self.context: OutputContext | None = None

    def attach(self, context: OutputContext) -> None:
        super().attach(context)
        self.context = context
        context.after_drain(self.after_drain)

    def after_drain(self) -> None:
        assert self.context is not None
        self.calls.append("hooked.after_drain")
        self.drained_seen.append(self.context.stats()["drained"])
        if self.fail_after is not None and self.drained_seen[-1] >= self.fail_after:
            raise OSError(28, "No space left on device", "/planted/segment")


def test_after_drain_runs_after_every_drain_the_last_one_included(pty, region_name,
                                                                  tmp_path: Path):
    calls: list[str] = []
    hooked = AfterDrain(calls)
    with open(tmp_path / "out.jsonl", "w", encoding="utf-8") as out:
        code, err = run(serial_config(("a", pty), region=region_name),
                        [LinesOutput(out), hooked], pty, lines=300)
    assert code == 0, err
    drains = calls.count("hooked.after_drain")
    assert drains >= 50  # a drain every 5 ms for 1.5 s
    # The last drain's hook comes after the loop's last pump, right before the outputs finish.
    assert calls[calls.index("hooked.finish") - 1] == "hooked.after_drain"
    assert hooked.drained_seen[-1] == 300
    assert hooked.drained_seen == sorted(hooked.drained_seen)


def test_a_failing_after_drain_ends_the_run_as_a_failing_write(pty, region_name,
                                                               tmp_path: Path):
    calls: list[str] = []
    with open(tmp_path / "out.jsonl", "w", encoding="utf-8") as out:
        code, err = run(serial_config(("a", pty), region=region_name),
                        [LinesOutput(out), AfterDrain(calls, fail_after=1)], pty, lines=300,
                        duration=30)
    assert code == 1, err
    assert err.splitlines()[0].startswith(
        "velto: stopped: the output cannot be written: /planted/segment: No space left on device")
    assert calls[-2:] == ["hooked.summary", "hooked.close"]
