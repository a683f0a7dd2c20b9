import array
import base64
import errno
import fcntl
import json
import os
import re
import select
import signal
import subprocess
import sys
import termios
import time
import uuid
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from pty_sensor import (PtySensor, default_sigint, finish, read_json_lines, serial_config,
                        start_velto, velto_command)
from velto.config import effective
from velto.ports import list_ports
from velto.sensors import PtySensor as DemoSensor


def unique(prefix: str) -> str:
    return f"{prefix}-{uuid.uuid4().hex[:6]}"


def thermo(seq: int) -> str:
    return json.dumps({"seq": seq, "temp": 21.25})


def error_lines(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if line.startswith("velto: error:")]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_run_prints_json_lines_and_stops_cleanly_on_signal(tmp_path: Path, sig: signal.Signals,
                                                           region_name: str) -> None:
    source = unique("thermo")
    with PtySensor(thermo) as sensor:
        config = serial_config(tmp_path / "cfg.json",
                               [{"id": source, "protocol": "serial", "options": {"port": sensor.port}}],
                               region=region_name)
        proc = start_velto(tmp_path, "run", str(config))
        lines = read_json_lines(proc, 5, timeout=15)
        proc.send_signal(sig)
        code, rest, err = finish(proc)
    assert len(lines) >= 5, err
    for line in lines:
        assert set(line) == {"source_id", "protocol", "timestamp", "payload"}
        assert line["source_id"] == source and line["protocol"] == "serial"
        assert abs(line["timestamp"] - time.time()) < 60
        assert line["payload"]["temp"] == 21.25
    seqs = [line["payload"]["seq"] for line in lines]
    assert seqs == sorted(seqs)
    # Standard output holds data only: every remaining line is a message too.
    assert all(json.loads(line)["source_id"] == source for line in rest.splitlines())
    assert code == 0
    # The runtime's log lines and the summary went to standard error.
    assert f"Started driver: {source} (serial)" in err
    assert f"Stopped driver: {source}" in err
    assert f"stopped by {sig.name}" in err
    summary = next(line for line in err.splitlines() if line.strip().startswith(source))
    written = len(lines) + len(rest.splitlines())
    assert summary.split()[1:3] == ["serial", str(written)]
    assert "Traceback" not in err


def test_payload_that_is_not_json_is_base64(tmp_path: Path, region_name: str) -> None:
    # A 600-byte raw record is cut to 512 bytes, which leaves its JSON unterminated.
    with PtySensor(lambda seq: "x" * 600) as sensor:
        config = serial_config(tmp_path / "cfg.json", [
            {"id": "long", "protocol": "serial", "options": {"port": sensor.port, "parser": "raw"}}],
            region=region_name)
        proc = start_velto(tmp_path, "run", str(config), "--duration", "10")
        lines = read_json_lines(proc, 1, timeout=15)
        proc.terminate()
        code, _, err = finish(proc)
    assert lines, err
    assert "payload" not in lines[0]
    assert base64.b64decode(lines[0]["payload_base64"]) == (b'{"raw":"' + b"x" * 600)[:512]
    assert code == 0


def test_run_reads_config_from_stdin_and_writes_output_file(tmp_path: Path, region_name: str) -> None:
    out = tmp_path / "out.jsonl"
    with PtySensor(thermo) as sensor:
        config = serial_config(tmp_path / "cfg.json", [
            {"id": "stdin-src", "protocol": "serial", "options": {"port": sensor.port}}],
            region=region_name)
        with config.open("rb") as stdin:
            proc = start_velto(tmp_path, "run", "-", "--output", str(out), "--duration", "1.5",
                               stdin=stdin)
        code, stdout, err = finish(proc)
    assert code == 0, err
    assert stdout == ""
    assert "stopped at the end of --duration" in err
    lines = [json.loads(line) for line in out.read_text().splitlines()]
    assert lines and {line["source_id"] for line in lines} == {"stdin-src"}


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("{", "invalid JSON at line 1 column 2"),
        ('{"sources": []} x', "invalid JSON at line 1 column 17"),
        ("[]", "cfg.json: [] is not an object"),
        ("{}", "cfg.json: sources: required key is missing"),
        ('{"sources": [{"id": "a", "protocol": "usb"}]}',
         'cfg.json: sources/0/protocol: "usb" is not one of serial, spi, i2c'),
        ('{"sources": [{"id": 7, "protocol": "serial", "options": {"port": "/dev/null"}}]}',
         "cfg.json: sources/0/id: 7 is not a string"),
        ('{"sources": [{"protocol": "serial", "options": {"port": 3}}]}',
         "cfg.json: sources/0/options/port: 3 is not a string"),
        ('{"sources": [{"protocol": "serial", "options": {"port": "/dev/null"}}], "note": 1e400}',
         "cfg.json: invalid JSON: number 1e400 is beyond the range of a double"),
        ("[" * 100_000 + "]" * 100_000,
         "cfg.json: invalid JSON at line 1 column 65: nested deeper than 64 levels"),
    ],
)
def test_bad_configuration_is_one_line_and_nonzero_exit(tmp_path: Path, text: str, message: str,
                                                        region_name: str) -> None:
    config = tmp_path / "cfg.json"
    config.write_text(text)
    proc = start_velto(tmp_path, "run", "cfg.json")
    code, out, err = finish(proc)
    assert code == 2
    assert out == ""
    (line,) = error_lines(err)
    assert message in line
    assert "Traceback" not in err
    # Refused before a runtime exists: no log line, the one error line is all.
    assert err.splitlines() == [line]


def test_missing_config_file(tmp_path: Path) -> None:
    code, out, err = finish(start_velto(tmp_path, "run", "absent.json"))
    assert code == 2 and out == ""
    assert error_lines(err) == ["velto: error: cannot read configuration absent.json: No such file or directory"]


def test_run_ends_with_status_1_when_every_source_has_ended(tmp_path: Path, region_name: str) -> None:
    config = serial_config(tmp_path / "cfg.json", [
        {"id": "gone", "protocol": "serial", "options": {"port": str(tmp_path / "no-such-tty")}}],
        region=region_name)
    code, out, err = finish(start_velto(tmp_path, "run", str(config), "--duration", "20"))
    assert code == 1
    assert out == ""
    assert "Failed to open serial port" in err
    assert "every source has ended" in err


def test_demo_shows_both_emulated_sensors(tmp_path: Path, region_name: str) -> None:
    proc = start_velto(tmp_path, "demo", "--duration", "2", "--rate", "20",
                       "--shared-memory", region_name)
    code, out, err = finish(proc)
    assert code == 0, err
    lines = [json.loads(line) for line in out.splitlines()]
    by_source: dict[str, list[dict[str, object]]] = {}
    for line in lines:
        by_source.setdefault(str(line["source_id"]), []).append(line)
    assert set(by_source) == {"thermometer", "accelerometer"}
    # Two seconds at 20 Hz: allow for start-up, require a real stream from each.
    assert min(len(v) for v in by_source.values()) >= 10
    thermo_payload = by_source["thermometer"][-1]["payload"]
    accel_payload = by_source["accelerometer"][-1]["payload"]
    assert isinstance(thermo_payload, dict) and set(thermo_payload) == {"temperature_c", "humidity_pct", "seq"}
    assert isinstance(accel_payload, dict) and set(accel_payload) == {"ax", "ay", "az"}
    assert all(isinstance(v, float) for v in accel_payload.values())
    assert "velto demo: thermometer on /dev/pts/" in err
    assert "Opened serial port" in err
    assert "\x1b[K" not in err  # no status line when standard error is not a terminal
    assert f"Created shared memory: {region_name} (65536 bytes)" in err


def test_status_line_only_on_a_terminal(tmp_path: Path, region_name: str) -> None:
    master, slave = os.openpty()
    proc = subprocess.Popen(velto_command("demo", "--duration", "1.5", "--rate", "20",
                                          "--shared-memory", region_name),
                            cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + 20
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], deadline - time.monotonic())
            if not ready:
                break
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the child has gone and closed its side
                break
            if not chunk:
                break
            seen += chunk
    finally:
        os.close(master)
        try:
            code = proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
    text = seen.decode(errors="replace")
    assert code == 0, text
    statuses = [part for part in text.split("\r\x1b[K") if part.startswith("thermometer ")]
    assert statuses, text
    assert re.fullmatch(r"thermometer \d+/s \| accelerometer \d+/s \| errors 0 \| drops 0 \| "
                        r"ring \d+\.\d%", statuses[-1].split("[")[0].strip()), statuses[-1]


def test_bench_prints_its_tables_and_leaves_the_default_region_alone(
        tmp_path: Path, default_region: Path) -> None:
    # What a live `velto run` would be publishing under the default name.
    published = bytes(range(256)) * 256
    fd = os.open(default_region, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
    os.write(fd, published)
    os.close(fd)
    done = subprocess.run(velto_command("bench", "--iterations", "1000", "--rounds", "1",
                                        "--lines", "300", "--timeout", "20"),
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert default_region.read_bytes() == published
    # The benchmark mirrored into a region of its own and removed it.
    (own,) = re.findall(r"Created shared memory: (\S+)", done.stderr)
    assert own.startswith("velto_bench_") and not Path("/dev/shm", own).exists()
    rows = {line.strip().rsplit("  ", 1)[0].strip(): line.split()[-1]
            for line in done.stdout.splitlines() if line.startswith("  ")}
    assert rows["messages drained"] == "1000"
    assert "ratio drain / tuple" in rows
    assert "ratio driver / plain Python" in rows
    # No runtime log line leaked into the tables.
    assert "Started driver" not in done.stdout


def run_with_stdout(tmp_path: Path, region_name: str, args: list[str],
                    stdout: int) -> tuple[int, str]:
    """Runs velto with standard output on descriptor `stdout` beside a one-source configuration
    cfg.json; returns the status and standard error."""
    serial_config(tmp_path / "cfg.json", [{"id": "a", "protocol": "serial",
                                           "options": {"port": "/dev/ttyS0"}}], region=region_name)
    proc = subprocess.Popen(velto_command(*args), cwd=tmp_path, stdin=subprocess.DEVNULL,
                            stdout=stdout, stderr=subprocess.PIPE)
    try:
        err = proc.communicate(timeout=60)[1].decode()
    finally:
        proc.kill()  # nothing to do once it has exited
    return proc.returncode, err


@pytest.mark.parametrize(
    "args",
    [
        ["--help"],
        ["check", "cfg.json"],
        ["check", "--effective", "cfg.json"],
        ["bench", "--iterations", "1000", "--rounds", "1", "--lines", "100"],
    ],
)
def test_output_whose_reader_has_gone_ends_quietly_with_status_0(
        tmp_path: Path, region_name: str, args: list[str]) -> None:
    read_end, write_end = os.pipe()
    os.close(read_end)  # every write to standard output fails with EPIPE
    try:
        code, err = run_with_stdout(tmp_path, region_name, args, write_end)
    finally:
        os.close(write_end)
    assert code == 0, err
    assert "Traceback" not in err and "Exception ignored" not in err, err


@pytest.mark.parametrize(
    ("args", "status", "line"),
    [
        (["check", "cfg.json"], 1, "velto: error: No space left on device"),
        (["demo", "--duration", "5", "-o", "/dev/full"], 1,
         "velto: stopped: the output cannot be written: No space left on device; ran "),
        (["demo", "--duration", "5"], 1,
         "velto: stopped: the output cannot be written: No space left on device; ran "),
    ],
)
def test_output_on_a_full_disk_is_one_line_and_status_1(
        tmp_path: Path, region_name: str, args: list[str], status: int, line: str) -> None:
    if args[0] == "demo":
        args = [*args, "--shared-memory", region_name]
    with open("/dev/full", "wb") as full:
        code, err = run_with_stdout(tmp_path, region_name, args, full.fileno())
    assert code == status, err
    assert "Traceback" not in err and "Exception ignored" not in err, err
    assert any(text.startswith(line) for text in err.splitlines()), err


@pytest.fixture
def small_disk(tmp_path: Path) -> Iterator[Path]:
    """A 64 KiB file system of its own (tmpfs, mounted here, unmounted at the end)."""
    mount = tmp_path / "small"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount)],
                          capture_output=True, timeout=30)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {done.stderr.decode().strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", str(mount)], check=True, timeout=30)


@pytest.mark.parametrize("how", ["-o", "stdout"])
def test_output_file_on_a_full_disk_keeps_only_whole_lines(
        tmp_path: Path, region_name: str, small_disk: Path, how: str) -> None:
    out = small_disk / "out.jsonl"
    args = ["demo", "--duration", "10", "--rate", "2000", "--shared-memory", region_name]
    if how == "-o":
        code, err = run_with_stdout(tmp_path, region_name, [*args, "-o", str(out)],
                                    subprocess.DEVNULL)
    else:
        with open(out, "wb") as f:
            code, err = run_with_stdout(tmp_path, region_name, args, f.fileno())
    assert code == 1, err
    assert "the output cannot be written: No space left on device" in err, err
    data = out.read_bytes()
    # The disk is full: the file holds what fitted, up to the last whole line and no further.
    assert len(data) > 32 * 1024
    assert data.endswith(b"\n"), data[-80:]
    records = [json.loads(line) for line in data.splitlines()]
    summary = re.search(r"lines_written=(\d+) lines_dropped=(\d+)", err)
    assert summary is not None, err
    assert int(summary.group(1)) == len(records)
    assert int(summary.group(2)) > 0


@pytest.mark.parametrize("closed", [0, 1, 2])
def test_a_closed_standard_descriptor_is_reopened_on_dev_null(
        tmp_path: Path, region_name: str, closed: int) -> None:
    # With descriptor 1 closed, the next file opened would get its number, and the core's log
    # lines (written to descriptor 1) would land in it: here, the data file.
    out = tmp_path / "out.jsonl"
    done = subprocess.run(
        velto_command("demo", "--duration", "1", "--rate", "50", "--shared-memory", region_name,
                      "-o", str(out)),
        cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
        preexec_fn=lambda: os.close(closed))
    assert done.returncode == 0, done.stderr.decode()
    lines = out.read_text().splitlines()
    assert lines and {json.loads(text)["source_id"] for text in lines} == {"thermometer",
                                                                           "accelerometer"}
    if closed != 2:
        assert "Started driver: thermometer" in done.stderr.decode()


@pytest.mark.parametrize(("sig", "status"), [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_second_signal_ends_a_demo_whose_output_nobody_reads(tmp_path: Path, region_name: str,
                                                            sig: signal.Signals,
                                                            status: int) -> None:
    read_end, write_end = os.pipe()
    err = (tmp_path / "stderr").open("wb")
    try:
        # The smallest pipe, so that the demo's writes block soon; the test never reads it.
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        proc = subprocess.Popen(velto_command("demo", "--duration", "120", "--rate", "2000",
                                              "--shared-memory", region_name),
                                cwd=tmp_path, stdout=write_end, stderr=err)
        os.close(write_end)
        write_end = -1
        try:
            # At 2000 lines per second, a pipe whose content stops growing for a second is full
            # (a write that does not fit the pipe's last page waits for a free one).
            queued = array.array("i", [0])
            last, since = -1, time.monotonic()
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                fcntl.ioctl(read_end, termios.FIONREAD, queued)
                if queued[0] != last:
                    last, since = queued[0], time.monotonic()
                elif last > 0 and time.monotonic() - since > 1:
                    break
                time.sleep(0.01)
            assert last > 0 and time.monotonic() - since > 1, "the demo's output never filled"
            assert proc.poll() is None
            proc.send_signal(sig)
            time.sleep(1)
            assert proc.poll() is None, "the first signal cannot end a blocked clean stop"
            proc.send_signal(sig)
            assert proc.wait(timeout=10) == status
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)
        err.close()
    assert "Traceback" not in (tmp_path / "stderr").read_text()


@pytest.mark.parametrize("name", ["", "a/b", "..", "x" * 201])
def test_demo_refuses_a_bad_region_name_in_one_line(tmp_path: Path, name: str) -> None:
    code, out, err = finish(start_velto(tmp_path, "demo", "--shared-memory", name))
    assert code == 2 and out == ""
    (line,) = err.splitlines()
    assert line.startswith("velto: error: --shared-memory: invalid region name")


def test_ports_lists_hardware_ports_with_by_id_links(tmp_path: Path) -> None:
    # A miniature /dev and /sys/class/tty: one USB adapter, one real UART, one empty 8250 slot
    # and a virtual console.
    dev, sys_tty = tmp_path / "dev", tmp_path / "sys"
    usb_dev = tmp_path / "devices" / "usb1" / "1-1"
    (usb_dev / "1-1:1.0").mkdir(parents=True)
    (usb_dev / "product").write_text("FT232R USB UART\n")
    (usb_dev / "manufacturer").write_text("FTDI\n")
    (usb_dev / "idVendor").write_text("0403\n")
    (usb_dev / "idProduct").write_text("6001\n")
    (tmp_path / "devices" / "pnp").mkdir()
    for name, device, port_type in [("ttyUSB0", usb_dev / "1-1:1.0", None),
                                    ("ttyS0", tmp_path / "devices" / "pnp", "4"),
                                    ("ttyS1", tmp_path / "devices" / "pnp", "0"),
                                    ("tty1", None, None)]:
        entry = sys_tty / name
        entry.mkdir(parents=True)
        if device is not None:
            (entry / "device").symlink_to(device)
        if port_type is not None:
            (entry / "type").write_text(port_type + "\n")
        dev.mkdir(exist_ok=True)
        (dev / name).touch()
    (dev / "serial" / "by-id").mkdir(parents=True)
    link = dev / "serial" / "by-id" / "usb-FTDI_FT232R_USB_UART_A1B2-if00-port0"
    link.symlink_to(os.path.relpath(dev / "ttyUSB0", link.parent))

    ports = list_ports(str(dev), str(sys_tty))
    assert [(p.device, p.kind) for p in ports] == [(str(dev / "ttyS0"), "uart"),
                                                   (str(dev / "ttyUSB0"), "usb")]
    assert ports[1].description == "FTDI FT232R USB UART [0403:6001]"
    assert ports[1].by_id == (str(link),)
    assert ports[0].by_id == ()


def run_velto(tmp_path: Path, *args: str) -> tuple[int, str, str]:
    return finish(start_velto(tmp_path, *args))


BROKEN = {
    "sources": [
        {"id": "a", "protocol": "serial", "options": {"port": "/dev/ttyUSB0", "baudrat": 9600}},
        {"id": "b", "protocol": "i2c", "options": {"device_address": 200}},
        {"id": "c", "protocol": "spy"},
    ],
}
BROKEN_LINES = [
    'velto: error: cfg.json: sources/0/options/baudrat: unknown option (did you mean "baudrate"?)',
    "velto: error: cfg.json: sources/1/options/device_address: 200 is above the maximum 127",
    'velto: error: cfg.json: sources/2/protocol: "spy" is not one of serial, spi, i2c',
]


@pytest.mark.parametrize(
    ("document", "lines"),
    [
        (BROKEN, BROKEN_LINES),
        ({"sources": [{"protocol": "serial", "options": {"port": "p", "baudrate": 1e10}}],
          "shared_memory": "../etc"},
         ["velto: error: cfg.json: sources/0/options/baudrate: "
          "10000000000.0 is above the maximum 2147483647",
          'velto: error: cfg.json: shared_memory: "../etc" is not allowed: '
          "a name holds letters, digits, _, - and . only, and is not . or .."]),
        ({"sources": [{"protocol": "spi",
                       "options": {"speed_hz": "fast", "reconnect_max_ms": 1.5}}]},
         ['velto: error: cfg.json: sources/0/options/speed_hz: "fast" is not an integer',
          "velto: error: cfg.json: sources/0/options/reconnect_max_ms: 1.5 is not an integer"]),
        # With an "mqtt" section each id is a topic level.
        ({"sources": [{"id": "bus/t", "protocol": "i2c"}, {"id": "ok", "protocol": "i2c"},
                      {"id": "a+#", "protocol": "i2c"}],
          "mqtt": {"url": "mqtt://127.0.0.1:1"}},
         ["velto: error: cfg.json: sources/0/id: source id 'bus/t' holds '/', which an MQTT "
          'topic level cannot (the configuration has an "mqtt" section)',
          "velto: error: cfg.json: sources/2/id: source id 'a+#' holds '+' and '#', which an "
          'MQTT topic level cannot (the configuration has an "mqtt" section)']),
    ],
)
def test_check_prints_every_problem_and_run_refuses_with_the_same_lines(
        tmp_path: Path, document: dict[str, object], lines: list[str]) -> None:
    (tmp_path / "cfg.json").write_text(json.dumps(document))
    for command in ("check", "run"):
        code, out, err = run_velto(tmp_path, command, "cfg.json")
        assert (code, out, err.splitlines()) == (2, "", lines), command


def test_check_allows_topic_characters_without_mqtt(tmp_path: Path) -> None:
    (tmp_path / "cfg.json").write_text(json.dumps({"sources": [{"id": "bus/t", "protocol": "i2c"}]}))
    assert run_velto(tmp_path, "check", "cfg.json") == (0, "ok: 1 source (i2c 1)\n", "")


def test_check_ok_prints_a_summary(tmp_path: Path) -> None:
    (tmp_path / "cfg.json").write_text(json.dumps({"sources": [
        {"protocol": "serial", "options": {"port": "/dev/ttyUSB0"}},
        {"protocol": "i2c"},
        {"protocol": "serial", "options": {"port": "/dev/ttyACM0", "baudrate": 9600}},
    ]}))
    assert run_velto(tmp_path, "check", "cfg.json") == (0, "ok: 3 sources (serial 2, i2c 1)\n", "")


def test_check_effective_prints_every_default(tmp_path: Path) -> None:
    minimal = {"sources": [{"protocol": "serial", "options": {"port": "/dev/ttyUSB0"}}]}
    (tmp_path / "cfg.json").write_text(json.dumps(minimal))
    code, out, err = run_velto(tmp_path, "check", "--effective", "cfg.json")
    assert code == 0
    assert json.loads(out) == {
        "sources": [{"id": "unknown", "protocol": "serial",
                     "options": {"port": "/dev/ttyUSB0", "baudrate": 115200, "parser": "json",
                                 "csv_fields": [], "read_latency_ms": 2, "bytesize": 8,
                                 "parity": "none", "stopbits": 1, "eol": "\n",
                                 "flush_on_open": False, "init": "", "reconnect": False,
                                 "reconnect_max_ms": 2000}}],
        "shared_memory": "velto_shm",
        "mqtt": {"qos": 1, "batch": False, "insecure": False, "max_queued": 100000,
                 "max_queued_bytes": 67108864, "flush_s": 5},
    }
    assert out == json.dumps(effective(minimal), indent=2) + "\n"
    # Standard output holds the configuration alone; the summary goes to standard error.
    assert err == "ok: 1 source (serial 1)\n"


def test_check_reads_standard_input_as_bytes(tmp_path: Path) -> None:
    # Not UTF-8: refused in one line whatever the locale, never a traceback.
    stdin = tmp_path / "in.json"
    stdin.write_bytes(b'{"sources": [{"id": "\xff"}]}')
    with stdin.open("rb") as f:
        code, out, err = finish(start_velto(tmp_path, "check", "-", stdin=f))
    assert (code, out) == (2, "")
    assert err.splitlines() == [
        "velto: error: configuration - is not UTF-8 text: invalid start byte"]


def test_file_name_with_a_line_feed_stays_on_one_line(tmp_path: Path) -> None:
    (tmp_path / "a\nb.json").write_text('{"sources": 1}')
    code, out, err = run_velto(tmp_path, "check", "a\nb.json")
    assert (code, out) == (2, "")
    assert err.splitlines() == ['velto: error: "a\\nb.json": sources: 1 is not an array']


@pytest.mark.parametrize("source", ["endless.fifo", "-"])
def test_endless_input_is_refused_at_the_size_limit(tmp_path: Path, source: str) -> None:
    # A named pipe is read like a file (a device such as /dev/zero is refused before reading).
    os.mkfifo(tmp_path / "endless.fifo")
    feeder = subprocess.Popen(["sh", "-c", "exec cat /dev/zero > endless.fifo"], cwd=tmp_path,
                              stderr=subprocess.DEVNULL)
    try:
        with open("/dev/zero", "rb") as zeros:
            code, out, err = finish(start_velto(tmp_path, "check", source, stdin=zeros))
    finally:
        feeder.kill()
        feeder.wait(timeout=10)
    assert (code, out) == (2, "")
    assert err.splitlines() == [f"velto: error: configuration {source} is larger than 16 MiB"]


def test_lenient_warns_about_unknown_keys_and_runs(tmp_path: Path) -> None:
    with PtySensor(thermo) as sensor:
        document = {"note": "bench rig 2",
                    "sources": [{"id": "lenient", "protocol": "serial",
                                 "options": {"port": sensor.port, "baudrat": 9600}}]}
        (tmp_path / "cfg.json").write_text(json.dumps(document))
        strict = run_velto(tmp_path, "run", "cfg.json", "--duration", "5")
        proc = start_velto(tmp_path, "run", "--lenient", "cfg.json", "--duration", "10")
        lines = read_json_lines(proc, 3, timeout=15)
        proc.terminate()
        code, _, err = finish(proc)
    warnings = ["cfg.json: note: unknown key",
                'cfg.json: sources/0/options/baudrat: unknown option (did you mean "baudrate"?)']
    assert strict == (2, "", "".join(f"velto: error: {w}\n" for w in warnings))
    assert code == 0, err
    assert [line for line in err.splitlines() if line.startswith("velto: warning:")] == [
        f"velto: warning: {w}" for w in warnings]
    assert len(lines) >= 3 and {line["source_id"] for line in lines} == {"lenient"}
    # Everything else is still refused with --lenient.
    (tmp_path / "bad.json").write_text(json.dumps({"note": 1, "sources": [
        {"protocol": "serial", "options": {"port": "/dev/null", "baudrate": 0}}]}))
    assert run_velto(tmp_path, "check", "--lenient", "bad.json") == (
        2, "", "velto: warning: bad.json: note: unknown key\n"
               "velto: error: bad.json: sources/0/options/baudrate: 0 is below the minimum 1\n")


PERIOD = "from 0.1 to 60000"
DURATION = "above 0 and at most 31536000"


@pytest.mark.parametrize(
    ("command", "option", "value", "bounds"),
    [
        ("run", "--interval-ms", "inf", PERIOD),
        ("run", "--interval-ms", "nan", PERIOD),
        ("run", "--interval-ms", "0.05", PERIOD),
        ("run", "--interval-ms", "1e300", PERIOD),
        ("run", "--duration", "-Infinity", DURATION),
        ("run", "--duration", "0", DURATION),
        ("run", "--duration", "ten", DURATION),
        ("demo", "--duration", "1e400", DURATION),
        ("demo", "--rate", "1e-300", "from 0.1 to 10000"),
        ("shm", "--interval-ms", "inf", PERIOD),
    ],
)
def test_out_of_range_numbers_are_refused_by_argparse(
        tmp_path: Path, command: str, option: str, value: str, bounds: str) -> None:
    config = ["cfg.json"] if command == "run" else []
    code, out, err = run_velto(tmp_path, command, *config, f"{option}={value}")
    assert (code, out) == (2, "")
    assert err.splitlines()[-1] == (
        f"velto {command}: error: argument {option}: must be a number {bounds}, got {value}")
    assert "Traceback" not in err


@pytest.mark.parametrize(
    "args", [["--interval-ms", "0.1"], ["--interval-ms", "60000"], ["--duration", "31536000"]])
def test_bounds_themselves_are_accepted(tmp_path: Path, args: list[str]) -> None:
    # Accepted by argparse; the missing file is what stops the command.
    code, out, err = run_velto(tmp_path, "run", "absent.json", *args)
    assert (code, out) == (2, "")
    assert err.splitlines() == [
        "velto: error: cannot read configuration absent.json: No such file or directory"]


def wait_reading_fifo(fifo: Path, proc: subprocess.Popen[bytes], timeout: float = 20) -> int:
    """Opens the FIFO's writing end once velto has opened its reading end; returns the fd.
    Opening for writing without blocking fails with ENXIO while no reader has it open."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as exc:
            if exc.errno != errno.ENXIO or proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                raise AssertionError(f"velto never opened the FIFO: {finish(proc)}") from exc
        time.sleep(0.01)


def wait_loaded(proc: subprocess.Popen[bytes], library: str, timeout: float = 20) -> None:
    """Waits until velto has mapped the named extension library: its SIGINT handler, installed by
    the interpreter before any import, is in place by then."""
    deadline = time.monotonic() + timeout
    while library not in Path(f"/proc/{proc.pid}/maps").read_text():
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            raise AssertionError(f"velto never loaded {library}: {finish(proc)}")
        time.sleep(0.01)


@pytest.mark.parametrize(
    ("args", "loaded"),
    [
        (["check", "cfg.fifo"], None),
        (["run", "cfg.fifo"], None),
        # The validator library (its rpds extension) is imported just before the text is read.
        (["check", "--effective", "-"], "rpds"),
        # Ten trillion pushes: interrupted inside benchmark_buffer.
        (["bench", "--iterations", str(10**13)], "_velto_core"),
    ],
)
def test_sigint_outside_the_run_loop_is_one_line_and_status_130(
        tmp_path: Path, args: list[str], loaded: str | None) -> None:
    fifo = tmp_path / "cfg.fifo"
    os.mkfifo(fifo)
    writer = None
    if args[-1] == "-":
        # Standard input that never ends: a pipe whose writing end stays open and silent.
        read_end, writer = os.pipe()
        proc = start_velto(tmp_path, *args, stdin=read_end)
        os.close(read_end)
    else:
        proc = start_velto(tmp_path, *args)
    try:
        if loaded is None:
            writer = wait_reading_fifo(fifo, proc)
            # Part of a text: velto is reading and waits for the rest when the signal comes.
            os.write(writer, b'{"sources": [')
        else:
            wait_loaded(proc, loaded)
        proc.send_signal(signal.SIGINT)
        code, out, err = finish(proc)
    finally:
        if writer is not None:
            os.close(writer)
    assert (code, out, err) == (130, "", "velto: interrupted\n")


# Runs the velto command and, once its main() has begun, sends SIGINT to itself as Python code
# compiled under the file name given first starts to run.
SIGINT_IN_CODE_OF = """
import signal, sys
from velto.cli import main

filename = sys.argv.pop(1)
fired = False

def profile(frame, event, arg):
    global fired
    if not fired and event == "call" and frame.f_code.co_filename == filename:
        fired = True
        signal.raise_signal(signal.SIGINT)

sys.setprofile(profile)
raise SystemExit(main())
"""


@pytest.mark.parametrize(
    ("filename", "args"),
    [
        # The binding library runs a few lines of Python of its own while the core loads, and
        # discards whatever they raise.
        ("<internal>", ["bench", "--iterations", str(10**13)]),
        # Code built by eval() or exec(), as namedtuple and dataclasses build their methods while
        # a command's modules load: a KeyboardInterrupt passing through it makes the interpreter
        # end by SIGINT at exit, whatever the command returned.
        ("<string>", ["bench", "--iterations", str(10**13)]),
        ("<string>", ["check", "-"]),
    ],
)
def test_sigint_while_modules_load_is_one_line_and_status_130(
        tmp_path: Path, filename: str, args: list[str]) -> None:
    script = tmp_path / "velto_sigint_in_code.py"
    script.write_text(SIGINT_IN_CODE_OF)
    # Standard input is empty: a check that missed the signal reads nothing and says so. Run with
    # -m as `python -m velto` is: a script's SystemExit is handled on another path.
    proc = subprocess.Popen([sys.executable, "-m", script.stem, filename, *args], cwd=tmp_path,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=default_sigint)
    assert finish(proc) == (130, "", "velto: interrupted\n")


NOT_UTF8_SECRET = b"s3cr\xffet-pass"


@pytest.mark.parametrize(
    ("args", "password", "line"),
    [
        (["run", "cfg.json", "--mqtt-prefix", b"pre\xfffix"], None,
         "velto: error: --mqtt-prefix: not UTF-8 text"),
        (["run", "cfg.json", "--mqtt", b"mqtt://us\xffer@127.0.0.1:1"], None,
         "velto: error: --mqtt: not UTF-8 text"),
        (["run", "cfg.json", "--view", b"h\xe9st:0"], None, "velto: error: --view: not UTF-8 text"),
        (["demo", "--mqtt", "mqtt://127.0.0.1:1", "--mqtt-prefix", b"\xc3"], None,
         "velto: error: --mqtt-prefix: not UTF-8 text"),
        (["demo", "--shared-memory", b"region\xff"], None,
         "velto: error: --shared-memory: not UTF-8 text"),
        (["shm", "--name", b"region\xff"], None, "velto: error: --name: not UTF-8 text"),
        # A %-escaped user name that does not decode, and a password that is not UTF-8: neither
        # is replaced silently, and the password is not shown.
        (["run", "cfg.json", "--mqtt", "mqtt://%ff@127.0.0.1:1"], None,
         "velto: error: MQTT URL 'mqtt://%ff@127.0.0.1:1': the user name is not UTF-8 text"),
        (["run", "cfg.json", "--mqtt", "mqtt://box7@127.0.0.1:1"], NOT_UTF8_SECRET,
         "velto: error: VELTO_MQTT_PASSWORD: not UTF-8 text"),
    ],
    ids=["prefix", "url", "view-host", "demo-prefix", "shared-memory", "shm-name",
         "escaped-user", "password"],
)
def test_text_that_is_not_utf8_is_one_line_and_exit_2(tmp_path: Path, args: list[str | bytes],
                                                      password: bytes | None, line: str) -> None:
    (tmp_path / "cfg.json").write_text(json.dumps(
        {"shared_memory": False, "sources": [{"protocol": "serial", "options": {"port": "/dev/null"}}]}))
    env = dict(os.environb)
    env.pop(b"VELTO_MQTT_PASSWORD", None)
    if password is not None:
        env[b"VELTO_MQTT_PASSWORD"] = password
    done = subprocess.run([os.fsencode(a) if isinstance(a, str) else a
                           for a in velto_command(*[""])[:-1] + args],
                          cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)
    err = done.stderr.decode("utf-8", "backslashreplace")
    assert (done.returncode, done.stdout, err.splitlines()) == (2, b"", [line])
    assert b"s3cr" not in done.stderr


def test_file_names_that_are_not_utf8_still_name_their_files(tmp_path: Path) -> None:
    name = b"cfg-\xff.json"
    (tmp_path / os.fsdecode(name)).write_text(json.dumps({"sources": [{"protocol": "i2c"}]}))
    done = subprocess.run([os.fsencode(a) for a in velto_command("check")] + [name], cwd=tmp_path,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"ok: 1 source (i2c 1)\n", b"")


@pytest.mark.parametrize("command", ["check", "run"])
@pytest.mark.parametrize("device", ["pty", "/dev/zero", "/dev/null"])
def test_device_given_as_configuration_is_refused_at_once(tmp_path: Path, command: str,
                                                          device: str) -> None:
    master, slave = os.openpty()
    try:
        if device == "pty":
            path = os.ttyname(slave)
            why = (f"velto: error: {path} is a terminal, not a configuration file; name it as a "
                   f"source's \"port\" in a configuration, e.g. {{\"sources\": [{{\"id\": "
                   f"\"sensor\", \"protocol\": \"serial\", \"options\": {{\"port\": \"{path}\"}}}}]}}")
        else:
            path = device
            why = f"velto: error: {path} is a character device, not a configuration file"
        # The terminal stays silent: reading it would wait for ever (finish() fails after 20 s).
        code, out, err = finish(start_velto(tmp_path, command, path), timeout=20)
    finally:
        os.close(master)
        os.close(slave)
    assert (code, out) == (2, "")
    [line] = err.splitlines()
    assert line == why and "Traceback" not in err


def test_terminal_as_standard_input_still_reads_the_configuration(tmp_path: Path) -> None:
    master, slave = os.openpty()
    try:
        proc = start_velto(tmp_path, "check", "-", stdin=slave)
        os.write(master, json.dumps({"sources": [{"protocol": "i2c"}]}).encode() + b"\n\x04")
        code, out, err = finish(proc)
    finally:
        os.close(master)
        os.close(slave)
    assert (code, out, err) == (0, "ok: 1 source (i2c 1)\n", "")


def summary_rows(err: str) -> dict[str, list[str]]:
    """The summary's rows by source: protocol, written, sent, errors, ..."""
    lines = err.splitlines()
    start = next(i for i, line in enumerate(lines) if line.split()[:4] == ["source", "protocol",
                                                                            "written", "sent"])
    rows = {}
    for line in lines[start + 1:]:
        if line.strip().startswith("ring:"):
            break
        cells = line.split()
        rows[cells[0]] = cells[1:]
    return rows


def test_summary_written_never_exceeds_sent(tmp_path: Path, region_name: str) -> None:
    # Fast sources stopped in full flow: the last lines pushed before the workers were joined
    # are drained after the stop, so sent must be read after it too.
    for _ in range(3):
        code, _, err = finish(start_velto(tmp_path, "demo", "--rate", "5000", "--duration", "1",
                                          "--shared-memory", region_name, "-o", os.devnull))
        assert code == 0, err
        rows = summary_rows(err)
        assert set(rows) == {"thermometer", "accelerometer"}
        ring_dropped = int(re.search(r"total_dropped=(\d+)", err).group(1))  # type: ignore[union-attr]
        for source, (_, written, sent, *_) in rows.items():
            assert int(written) <= int(sent), (source, err)
            if ring_dropped == 0:
                assert int(written) == int(sent), (source, err)
            assert int(sent) > 0


def slow_line(seq: int) -> str:
    time.sleep(0.002)  # at most 500 lines a second
    return f"{seq}"


def short_line(seq: int) -> str:
    return f"{seq}"


@pytest.mark.parametrize(("rate", "make_line", "behind"),
                         [(2000.0, slow_line, True), (100.0, short_line, False)],
                         ids=["cannot-keep", "keeps"])
def test_demo_sensor_says_when_it_cannot_keep_its_rate(rate: float, make_line: Any,
                                                      behind: bool) -> None:
    sensor = DemoSensor("probe", make_line, rate)
    sensor.start()
    time.sleep(1.0)
    sensor.close()
    due, sent = sensor.due, sensor.sent
    assert sensor.started is not None and sensor.stopped is not None
    assert due == int((sensor.stopped - sensor.started) * rate) >= 0.5 * rate
    line = sensor.shortfall()
    if behind:
        assert sent <= 0.5 * due
        assert line is not None
        assert line.startswith(f"probe sent {sent} lines of {due} due at {rate:g} Hz over ")
        assert f"; {due - sensor.generated} never made: the emulated sensor could not keep the rate" in line
    else:
        assert line is None
        assert sent >= 0.98 * due


def test_demo_summary_says_when_the_sensors_fell_behind(tmp_path: Path, region_name: str) -> None:
    out = tmp_path / "lines.jsonl"
    code, _, err = finish(start_velto(tmp_path, "demo", "--rate", "10000", "--duration", "2",
                                      "--shared-memory", region_name, "-o", str(out)))
    assert code == 0, err
    written = {"thermometer": 0, "accelerometer": 0}
    for line in out.read_text().splitlines():
        written[json.loads(line)["source_id"]] += 1
    rows = summary_rows(err)
    behind = {m.group(1): (int(m.group(2)), int(m.group(3))) for m in re.finditer(
        r"^velto demo: (\w+) sent (\d+) lines of (\d+) due at 10000 Hz", err, re.MULTILINE)}
    for sensor, count in written.items():
        assert int(rows[sensor][1]) == count
        if sensor in behind:
            sent, due = behind[sensor]
            # What it could not send was never written, and the line says so with the figures.
            assert count <= sent < 0.99 * due
        else:
            # Kept the rate: about 20,000 lines due over the run's 2 s.
            assert count >= 0.9 * 20000, err
