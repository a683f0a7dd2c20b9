"""What a newcomer types first: the README's quick start as written (a pseudo-terminal as the
device), `velto run --port` without a configuration file, the example configurations, sending
standard input to a device with --send-to, the log level flags, and the data changes (raw lines,
cut payloads, a region whose writer is gone) shown where they can be seen."""

from __future__ import annotations

import io
import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import pytest

from pty_sensor import PtySensor, default_sigint, finish, read_json_lines, start_velto
from runtime_support import SerialPty, read_device
from velto.terminal import StatusLine, Tally, write_summary

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
EXAMPLES = ROOT / "examples"
# The device the README's commands name; the tests put a pseudo-terminal in its place.
README_PORT = "/dev/ttyUSB0"


def thermo(seq: int) -> str:
    return json.dumps({"seq": seq, "temp": 21.5})


def error_lines(err: str) -> list[str]:
    return [line for line in err.splitlines() if line.startswith("velto: error:")]


def core_lines(err: str, level: str) -> list[str]:
    return [line for line in err.splitlines() if re.match(rf"\[[^\]]+\] \[{level}\] ", line)]


# --- the README's quick start, as written ---

def quick_start_commands() -> list[str]:
    """The shell lines of the README's "Quick start" section, comments removed."""
    text = README.read_text()
    section = text.split("\n## Quick start\n", 1)[1].split("\n## ", 1)[0]
    commands = []
    for block in re.findall(r"```sh\n(.*?)```", section, re.DOTALL):
        for line in block.splitlines():
            command = line.split("#", 1)[0].strip()
            if command:
                commands.append(command)
    return commands


def test_readme_quick_start_lists_the_commands_this_test_runs() -> None:
    assert quick_start_commands() == [
        "scripts/run.sh",
        "source .venv/bin/activate",
        "velto ports",
        f"velto run --port {README_PORT}",
        "cp examples/json-sensor.json my-sensor.json",
        "velto check my-sensor.json",
        "velto run my-sensor.json",
    ]


def test_readme_quick_start_runs_as_written(tmp_path: Path, region_name: str,
                                            default_region: Path) -> None:
    """Every command after the set-up (scripts/run.sh built and installed what this test runs;
    the activation is the PATH below) runs in a shell as the README writes it, with the device
    replaced by a pseudo-terminal: the commands that run until Ctrl-C get it once lines came.
    `velto run --port` mirrors into the default region, as written."""
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}:{os.environ['PATH']}")
    (tmp_path / "examples").symlink_to(EXAMPLES)
    commands = quick_start_commands()
    assert commands[:2] == ["scripts/run.sh", "source .venv/bin/activate"]
    with PtySensor(thermo) as sensor:
        for command in commands[2:]:
            command = command.replace(README_PORT, sensor.port)
            if command.startswith("velto check my-sensor.json"):
                # "then set "port" to your device" (and a region of this test's own)
                config = json.loads((tmp_path / "my-sensor.json").read_text())
                config["sources"][0]["options"]["port"] = sensor.port
                config["shared_memory"] = region_name
                (tmp_path / "my-sensor.json").write_text(json.dumps(config))
            proc = subprocess.Popen(["bash", "-c", "exec " + command], cwd=tmp_path, env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, preexec_fn=default_sigint)
            if command.startswith("velto run"):
                lines = read_json_lines(proc, 3, timeout=20)
                proc.send_signal(signal.SIGINT)
                code, _, err = finish(proc)
                assert len(lines) >= 3, (command, err)
                assert all(line["payload"]["temp"] == 21.5 for line in lines), lines
                assert "stopped by SIGINT" in err, err
            else:
                code, out, err = finish(proc, timeout=60)
                if command.startswith("velto check"):
                    assert out == "ok: 1 source (serial 1)\n", (out, err)
            assert code == 0, (command, err)


# --- velto run --port ---

def test_port_runs_one_serial_source_with_the_flags_given(tmp_path: Path, default_region: Path) -> None:
    with PtySensor(lambda seq: f"{seq},21.5") as sensor:
        proc = start_velto(tmp_path, "run", "--port", sensor.port, "--baudrate", "9600",
                           "--parser", "csv", "--id", "bench-1")
        lines = read_json_lines(proc, 3, timeout=20)
        proc.send_signal(signal.SIGTERM)
        code, _, err = finish(proc)
    assert code == 0, err
    assert len(lines) >= 3, err
    assert {line["source_id"] for line in lines} == {"bench-1"}
    assert lines[0]["payload"] == {"field_0": lines[0]["payload"]["field_0"], "field_1": 21.5}
    assert f"Opened serial port {sensor.port} @ 9600 baud" in err


def test_port_names_the_source_after_the_port(tmp_path: Path, default_region: Path) -> None:
    with PtySensor(thermo) as sensor:
        proc = start_velto(tmp_path, "run", "--port", sensor.port, "--duration", "10")
        lines = read_json_lines(proc, 1, timeout=20)
        proc.terminate()
        code, _, err = finish(proc)
    assert lines, err
    assert lines[0]["source_id"] == "pts" + Path(sensor.port).name


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["cfg.json", "--port", "/dev/ttyUSB0"], "give a configuration file or --port, not both"),
        ([], "give a configuration file (CONFIG, or - for standard input) or --port PATH to read "
             "one serial device"),
        (["cfg.json", "--baudrate", "9600"],
         "--baudrate only goes with --port; in a configuration file they are the source's options"),
        (["cfg.json", "--parser", "raw", "--id", "x"],
         "--parser, --id only go with --port; in a configuration file they are the source's "
         "options"),
        (["--port", "/dev/ttyUSB0", "--send-to", "other"],
         "--send-to other: no serial source has this id; the serial sources are ttyUSB0"),
        (["-", "--send-to", "a"],
         "--send-to sends standard input to the device: the configuration cannot come from "
         "standard input too"),
        (["--port", ""], "--port: sources/0/options/port: is empty"),
    ],
    ids=["both", "neither", "baudrate-alone", "two-flags-alone", "send-to-unknown",
         "send-to-stdin", "empty-port"],
)
def test_run_refuses_a_wrong_combination_in_one_line(tmp_path: Path, args: list[str],
                                                     message: str) -> None:
    (tmp_path / "cfg.json").write_text(json.dumps(
        {"sources": [{"id": "a", "protocol": "serial", "options": {"port": "/dev/ttyUSB0"}}]}))
    code, out, err = finish(start_velto(tmp_path, "run", *args))
    assert (code, out) == (2, ""), err
    assert err.splitlines() == [f"velto: error: {message}"]


@pytest.mark.parametrize(("flag", "value"), [("--baudrate", "0"), ("--baudrate", "2147483648"),
                                             ("--baudrate", "fast"), ("--parser", "xml")])
def test_quick_start_flag_values_are_refused_by_argparse(tmp_path: Path, flag: str,
                                                         value: str) -> None:
    code, out, err = finish(start_velto(tmp_path, "run", "--port", "/dev/ttyUSB0", flag, value))
    assert (code, out) == (2, "")
    assert err.splitlines()[-1].startswith(f"velto run: error: argument {flag}: ")


# --- the examples ---

def test_examples_cover_each_kind_of_source() -> None:
    documents = {path.name: json.loads(path.read_text()) for path in EXAMPLES.glob("*.json")}
    kinds = {(src["protocol"], src.get("options", {}).get("parser", "json") if
              src["protocol"] == "serial" else "") for doc in documents.values()
             for src in doc["sources"]}
    assert {("serial", "json"), ("serial", "csv"), ("spi", ""), ("i2c", "")} <= kinds
    assert any("mqtt" in doc for doc in documents.values())
    explained = (EXAMPLES / "README.md").read_text()
    for name in documents:
        assert f"## {name}:" in explained, f"examples/README.md does not explain {name}"


@pytest.mark.parametrize("example", sorted(p.name for p in EXAMPLES.glob("*.json")))
def test_example_passes_velto_check(tmp_path: Path, example: str) -> None:
    code, out, err = finish(start_velto(tmp_path, "check", str(EXAMPLES / example)))
    assert code == 0, err
    assert out.startswith("ok: "), out


# --- --send-to ---

@pytest.mark.parametrize(("eol", "sent"), [(None, b"START\nRATE 10\n"),
                                           ("\r\n", b"START\r\nRATE 10\r\n")])
def test_send_to_round_trips_standard_input_through_the_device(
        tmp_path: Path, region_name: str, eol: str | None, sent: bytes) -> None:
    pty = SerialPty()
    try:
        options: dict[str, Any] = {"port": pty.port}
        if eol is not None:
            options["eol"] = eol
        (tmp_path / "cfg.json").write_text(json.dumps(
            {"shared_memory": region_name,
             "sources": [{"id": "board", "protocol": "serial", "options": options}]}))
        proc = start_velto(tmp_path, "run", "cfg.json", "--send-to", "board",
                           stdin=subprocess.PIPE)
        assert proc.stdin is not None
        # A line ended with CR LF by the sender goes out with the source's eol all the same.
        proc.stdin.write(b"START\r\nRATE 10")
        proc.stdin.flush()
        got = read_device(pty, len(b"START") + 1, timeout=15)
        proc.stdin.close()  # the end of input sends the last line, and the run goes on
        proc.stdin = None
        got += read_device(pty, len(sent) - len(got), timeout=15)
        assert got == sent
        # The device answers; its line comes out as data.
        pty.write(b'{"ack": "START"}' + (eol or "\n").encode())
        lines = read_json_lines(proc, 1, timeout=15)
        proc.send_signal(signal.SIGINT)
        code, _, err = finish(proc)
    finally:
        pty.close()
    assert code == 0, err
    assert [line["payload"] for line in lines] == [{"ack": "START"}]
    assert f"  sent to board: 2 lines, {len(sent)} bytes; standard input ended" in err


def test_send_to_a_device_that_is_gone_warns_once_and_counts(tmp_path: Path,
                                                              region_name: str) -> None:
    pty = SerialPty()
    link = tmp_path / "device"
    link.symlink_to(pty.port)
    (tmp_path / "cfg.json").write_text(json.dumps(
        {"shared_memory": region_name,
         "sources": [{"id": "board", "protocol": "serial",
                      "options": {"port": str(link), "reconnect": True}}]}))
    proc = start_velto(tmp_path, "run", "cfg.json", "--send-to", "board", stdin=subprocess.PIPE)
    assert proc.stdin is not None
    try:
        proc.stdin.write(b"one\n")
        proc.stdin.flush()
        assert read_device(pty, 4, timeout=15) == b"one\n"
        # Unplugged: the link leads nowhere and the port closes.
        link.unlink()
        pty.close()
        time.sleep(0.5)
        proc.stdin.write(b"two\nthree\n")
        proc.stdin.flush()
        time.sleep(1.0)
    finally:
        proc.stdin.close()
        proc.stdin = None
        proc.send_signal(signal.SIGINT)
        code, _, err = finish(proc)
    assert code == 0, err
    warnings = [line for line in err.splitlines() if "--send-to board: not sent:" in line]
    assert len(warnings) == 1, err
    assert re.search(r"  sent to board: 1 lines, 4 bytes, 2 not sent \(.+\); standard input "
                     r"ended", err), err


# --- log levels ---

@pytest.mark.parametrize(
    ("flags", "info", "warning", "summary"),
    [
        ([], True, True, True),
        (["--log-level", "warning"], False, True, True),
        (["--log-level", "error"], False, False, True),
        (["--log-level", "off"], False, False, True),
        (["-q"], False, True, False),
        (["--quiet", "--log-level", "off"], False, False, False),
    ],
)
def test_log_level_flags(tmp_path: Path, flags: list[str], info: bool, warning: bool,
                         summary: bool, default_region: Path) -> None:
    # Text lines through the json parser: each is published as {"raw": ...} and the first one
    # warns.
    with PtySensor(lambda seq: f"hello {seq}") as sensor:
        proc = start_velto(tmp_path, "run", "--port", sensor.port, "--id", "talker", *flags)
        lines = read_json_lines(proc, 3, timeout=20)
        proc.send_signal(signal.SIGINT)
        code, _, err = finish(proc)
    assert code == 0 and len(lines) >= 3, err
    assert lines[0]["payload"] == {"raw": "hello 0"}
    assert bool(core_lines(err, "info")) == info, err
    assert any("talker: line is not JSON" in line for line in core_lines(err, "warning")) == warning
    assert ("velto: stopped by SIGINT" in err) == summary, err


def test_log_level_refuses_an_unknown_level(tmp_path: Path) -> None:
    code, _, err = finish(start_velto(tmp_path, "ports", "--log-level", "debug"))
    assert code == 2
    assert "argument --log-level: invalid choice: 'debug'" in err


def test_quiet_demo_prints_data_only(tmp_path: Path, region_name: str) -> None:
    proc = start_velto(tmp_path, "demo", "-q", "--duration", "1.5", "--shared-memory",
                       region_name)
    code, out, err = finish(proc, timeout=30)
    assert code == 0, err
    assert out and all(json.loads(line) for line in out.splitlines())
    assert err == "", err


# --- data changes: raw lines and cut payloads ---

def test_summary_shows_raw_lines_and_cut_payloads_in_their_own_columns(
        tmp_path: Path, default_region: Path) -> None:
    # Three text lines and three JSON lines longer than the payload, and nothing after them.
    pty = SerialPty()
    try:
        proc = start_velto(tmp_path, "run", "--port", pty.port, "--id", "mixed")
        pty.write_lines([f"text {seq}" if seq % 2 == 0 else
                         json.dumps({"seq": seq, "pad": "x" * 600}) for seq in range(6)])
        lines = read_json_lines(proc, 6, timeout=20)
        proc.send_signal(signal.SIGINT)
        code, rest, err = finish(proc)
    finally:
        pty.close()
    assert code == 0, err
    assert len(lines) == 6 and rest == "", err
    assert [("payload" in line, "payload_base64" in line) for line in lines] == \
        [(True, False), (False, True)] * 3
    rows = [line.split() for line in err.splitlines() if line.startswith("  ")]
    header = next(row for row in rows if row[0] == "source")
    assert header[:9] == ["source", "protocol", "written", "sent", "errors", "raw", "cut",
                          "running", "state"]
    row = dict(zip(header, next(row for row in rows if row[0] == "mixed")))
    assert (row["written"], row["raw"], row["cut"]) == ("6", "3", "3")
    details = next(line for line in err.splitlines() if line.startswith("  mixed"))
    assert "raw_lines=" not in details and "payloads_cut=" not in details
    # The first of each was also said once, naming what to do.
    assert len([line for line in core_lines(err, "warning") if "line is not JSON" in line]) == 1
    assert len([line for line in core_lines(err, "warning") if "was cut" in line]) == 1


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


def test_status_line_shows_raw_and_cut_once_there_are_any() -> None:
    stream = Terminal()
    status = StatusLine(stream)
    driver = {"source_id": "s", "messages_sent": 5, "errors": 0, "running": True,
              "state": "reading", "raw_lines": 0, "payloads_cut": 0}
    status.update({"drivers": [driver], "buffer_size": 0, "total_dropped": 0})
    assert " raw " not in stream.getvalue() and " cut " not in stream.getvalue()
    status.update({"drivers": [dict(driver, raw_lines=17, payloads_cut=2)], "buffer_size": 0,
                   "total_dropped": 0})
    last = stream.getvalue().rsplit("\r\x1b[K", 1)[1]
    assert "| errors 0 | raw 17 | cut 2 | drops 0 |" in last


def test_status_line_off_when_disabled() -> None:
    stream = Terminal()
    status = StatusLine(stream, enabled=False)
    status.update({"drivers": [], "buffer_size": 0, "total_dropped": 0})
    assert stream.getvalue() == ""


def test_summary_shows_a_dash_for_drivers_that_do_not_count_raw_lines() -> None:
    err = io.StringIO()
    tally = Tally(last_drivers=[{"source_id": "adc", "protocol": "spi", "messages_sent": 3,
                                 "errors": 0, "running": False, "state": "ended",
                                 "payloads_cut": 0, "bus": "/dev/spidev0.0"}])
    write_summary(tally, {}, "stopped", err)
    header, row = err.getvalue().splitlines()[1:3]
    cells = dict(zip(header.split(), row.split()))
    assert (cells["raw"], cells["cut"]) == ("-", "0")
