"""The `velto` command: check or run a configuration, run the demo, read shared memory, list
ports, benchmark."""

from __future__ import annotations

import argparse
import importlib.abc
import json
import math
import os
import signal
import sys
import time
from collections.abc import Callable, Iterable, Sequence
from typing import IO, TYPE_CHECKING, Any

from velto.signals import StopFlag, sigint_held, stop_on_signals

if TYPE_CHECKING:
    # Only for annotations: the core, the validator library, the outputs and the region reader
    # are imported by the commands that use them, with SIGINT held (see sigint_held).
    from velto.config import CheckedConfig
    from velto.outputs import Output
    from velto.shm import Record

PROG = "velto"


def _error(message: str) -> None:
    sys.stderr.write(f"{PROG}: error: {message}\n")
    sys.stderr.flush()


def _errors(lines: Iterable[str]) -> None:
    for line in lines:
        _error(line)


def _number(low: float, high: float, *, above: bool = False) -> Callable[[str], float]:
    """An argparse type: a finite number from `low` (or above it) to `high`."""

    def plain(x: float) -> str:
        return str(int(x)) if x.is_integer() else str(x)

    def convert(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        # NaN and the infinities fail these comparisons.
        if not ((low < value if above else low <= value) and value <= high):
            lower = f"above {plain(low)} and at most" if above else f"from {plain(low)} to"
            raise argparse.ArgumentTypeError(f"must be a number {lower} {plain(high)}, got {text}")
        return value

    return convert


# The core's levels a command can choose (set_log_level knows more).
LOG_LEVELS = ("info", "warning", "error", "off")


def _integer(low: int, high: int) -> Callable[[str], int]:
    """An argparse type: a whole number from `low` to `high`."""

    def convert(text: str) -> int:
        try:
            value = int(text, 10)
        except ValueError:
            value = low - 1
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be a whole number from {low} to {high}, "
                                             f"got {text}")
        return value

    return convert


# A drain or poll period: below a tenth of a millisecond the loop only spins; beyond a minute a
# busy source fills the ring between two drains.
_period_ms = _number(0.1, 60000)
# Up to a year; without --duration, velto runs until it is stopped.
_duration_s = _number(0, 365 * 24 * 3600, above=True)
_rate_hz = _number(0.1, 10000)
# What the live page shows: up to a day.
_window_s = _number(0, 24 * 3600, above=True)


def _accept(checked: CheckedConfig, lenient: bool) -> bool:
    """Prints the checked configuration's warnings and errors; True when it may run."""
    for line in checked.warnings(lenient):
        sys.stderr.write(f"{PROG}: warning: {line}\n")
    errors = checked.errors(lenient)
    _errors(errors)
    sys.stderr.flush()
    return not errors


def cmd_check(args: argparse.Namespace) -> int:
    with sigint_held():
        from velto.config import ConfigError, check_source, effective, summary

    try:
        checked = check_source(args.config)
    except ConfigError as exc:
        _errors(exc.lines)
        return 2
    if not _accept(checked, args.lenient):
        return 2
    if args.effective:
        # Standard output holds the configuration alone, ready to be saved and run.
        filled = effective(checked.document)
        sys.stdout.write(json.dumps(filled, indent=2, ensure_ascii=False) + "\n")
        sys.stderr.write(summary(checked.document) + "\n")
    else:
        sys.stdout.write(summary(checked.document) + "\n")
    return 0


def _outputs(args: argparse.Namespace, document: Any) -> list[Output]:
    """The outputs the command line asks for besides the data stream, made before anything runs,
    so that a mistake in their flags or settings ends the command first (ConfigError).

    One line here per output: its module's from_args(). The metrics come last: they show the
    others' counters."""
    with sigint_held():
        from velto.outputs import metrics, mqtt, view

    made: list[Output | None] = [
        mqtt.from_args(args, document, sys.stderr),
        view.from_args(args),
        _record_output(args),
    ]
    others = [output for output in made if output is not None]
    return [*others, *filter(None, [metrics.from_args(args, others)])]


def _record_output(args: argparse.Namespace) -> Output | None:
    """The recorder of --record DIR; its module loads pyarrow, so only when asked for."""
    if args.record is None:
        return None
    with sigint_held():
        from velto.outputs import record

    return record.from_args(args)


def _elsewhere(outputs: Sequence[Output]) -> str | None:
    """Where the data goes instead of standard output: the broker's address, or the recording's
    folder; None when it goes to neither."""
    with sigint_held():
        from velto.outputs.mqtt import MqttOutput

    for output in outputs:
        if isinstance(output, MqttOutput):
            return output.url
    for output in outputs:
        if output.name == "record":
            return str(getattr(output, "folder", "the recording"))
    return None


def _with_data(args: argparse.Namespace, out: IO[str], outputs: list[Output]) -> list[Output]:
    """`outputs` with the data stream on `out` in front: standard output or -o FILE; with a
    broker or a recording, standard output only when -o names it ("-") or a file."""
    with sigint_held():
        from velto.outputs.lines import LinesOutput

    if _elsewhere(outputs) is None or args.output is not None:
        return [LinesOutput(out), *outputs]
    return outputs


def _run(args: argparse.Namespace, config_text: str, outputs: list[Output],
         on_started: Callable[[], None] | None = None) -> int:
    """Runs the configuration into `outputs` and the data stream, standard output or -o FILE; with
    a broker, the data goes to standard output only when -o names it ("-") or a file."""
    with sigint_held():
        from velto.run_loop import run_runtime
        from velto.terminal import data_stdout

    with data_stdout(args.output) as out:
        return run_runtime(config_text, _with_data(args, out, outputs), duration=args.duration,
                           interval=args.interval_ms / 1000, on_started=on_started,
                           quiet=args.quiet)


# The flags that only mean something beside --port, by their destinations.
_QUICK_FLAGS = (("baudrate", "--baudrate"), ("parser", "--parser"), ("source_id", "--id"))


def _quick_start(args: argparse.Namespace) -> CheckedConfig:
    """The configuration of `velto run`: the file CONFIG, or the one source of --port; exactly
    one of them (ConfigError otherwise)."""
    with sigint_held():
        from velto.config import ConfigError, check_source, check_text
        from velto.config.quick import quick_config

    if args.config is not None and args.port is not None:
        raise ConfigError("give a configuration file or --port, not both")
    if args.config is None and args.port is None:
        raise ConfigError("give a configuration file (CONFIG, or - for standard input) or "
                          "--port PATH to read one serial device")
    if args.send_to is not None and args.config == "-":
        raise ConfigError("--send-to sends standard input to the device: the configuration "
                          "cannot come from standard input too")
    if args.port is None:
        given = [flag for dest, flag in _QUICK_FLAGS if getattr(args, dest) is not None]
        if given:
            raise ConfigError(f"{', '.join(given)} only go{'es' if len(given) == 1 else ''} "
                              "with --port; in a configuration file they are the source's options")
        return check_source(args.config)
    document = quick_config(args.port, baudrate=args.baudrate, parser=args.parser,
                            source_id=args.source_id)
    return check_text(json.dumps(document, ensure_ascii=False), "--port")


def _forwarder(args: argparse.Namespace, document: Any) -> Output | None:
    """The output that sends standard input to the source of --send-to, if asked for."""
    if args.send_to is None:
        return None
    with sigint_held():
        from velto.config import ConfigError, effective
        from velto.send import LineForwarder, serial_source

    entry = serial_source(effective(document), args.send_to)
    if entry is None:
        ids = [str(e.get("id", "unknown")) for e in document.get("sources", [])
               if e.get("protocol") == "serial"]
        known = f"; the serial sources are {', '.join(ids)}" if ids else "; there is none"
        raise ConfigError(f"--send-to {args.send_to}: no serial source has this id{known}")
    eol = str(entry["options"]["eol"]).encode()
    return LineForwarder(args.send_to, eol, 0, sys.stderr)


def cmd_run(args: argparse.Namespace) -> int:
    with sigint_held():
        from velto.config import ConfigError

    if args.record is not None and _record_missing("--record"):
        return 2
    try:
        checked = _quick_start(args)
        if not _accept(checked, args.lenient):
            return 2
        outputs = _outputs(args, checked.document)
        forwarder = _forwarder(args, checked.document)
        if forwarder is not None:
            outputs.append(forwarder)
        return _run(args, checked.text, outputs)
    except ConfigError as exc:
        _errors(exc.lines)
        return 2
    except OSError as exc:  # --output or --record cannot be opened
        _error(f"{exc.filename}: {exc.strerror}" if exc.filename else str(exc))
        return 1


def _record_missing(what: str) -> bool:
    """True, after one line saying what to install, when the recordings' libraries are missing."""
    try:
        with sigint_held():
            import numpy  # noqa: F401
            import pyarrow  # type: ignore[import-untyped]  # noqa: F401
    except ImportError:
        _error(f"{what} needs pyarrow and numpy: pip install 'velto-core[record]'")
        return True
    return False


def cmd_demo(args: argparse.Namespace) -> int:
    with sigint_held():
        from velto.config import ConfigError, check_text
        from velto.sensors import demo_sensors
        from velto.shm import ShmError, region_path

    if args.record is not None and _record_missing("--record"):
        return 2
    if args.shared_memory is not None:
        try:
            region_path(args.shared_memory)
        except ShmError as exc:
            _error(f"--shared-memory: {exc}")
            return 2
    try:
        outputs = _outputs(args, {"sources": []})
    except ConfigError as exc:
        _errors(exc.lines)
        return 2
    except OSError as exc:  # --record cannot be written
        _error(f"{exc.filename}: {exc.strerror}" if exc.filename else str(exc))
        return 1
    pairs = demo_sensors(args.rate)
    document: dict[str, object] = {"sources": [entry for _, entry in pairs]}
    if args.shared_memory is not None:
        document["shared_memory"] = args.shared_memory
    config = json.dumps(document)
    lasting = f"for {args.duration:g} s"
    for sensor, entry in pairs:
        options = entry["options"]
        assert isinstance(options, dict)
        if not args.quiet:
            sys.stderr.write(f"{PROG} demo: {sensor.name} on {sensor.port} "
                             f"({options['parser']} lines at {args.rate:g} Hz)\n")
    elsewhere = _elsewhere(outputs)
    where = ("JSON lines follow on standard output" if elsewhere is None or args.output is not None
             else f"messages go to {elsewhere}")
    if not args.quiet:
        sys.stderr.write(f"{PROG} demo: reading through the serial driver {lasting}; {where}\n")
    sys.stderr.flush()

    def start_sensors() -> None:
        for sensor, _ in pairs:
            sensor.start()

    try:
        # The same check as `velto run`: the generated entries must pass it too.
        if not _accept(check_text(config, "demo configuration"), lenient=False):
            return 2
        return _run(args, config, outputs, on_started=start_sensors)
    except ConfigError as exc:
        _errors(exc.lines)
        return 2
    except OSError as exc:  # --record cannot be written
        _error(f"{exc.filename}: {exc.strerror}" if exc.filename else str(exc))
        return 1
    finally:
        for sensor, _ in pairs:
            sensor.close()
        # Below the summary: lines the emulated sensors owed and never made, which no counter
        # of the run can show.
        for sensor, _ in pairs:
            behind = sensor.shortfall()
            if behind is not None:
                sys.stderr.write(f"{PROG} demo: {behind}\n")
        sys.stderr.flush()


def cmd_replay(args: argparse.Namespace) -> int:
    if _record_missing("velto replay"):
        return 2
    with sigint_held():
        from velto.config import ConfigError
        from velto import recording
        from velto.replay import load, run_replay
        from velto.terminal import data_stdout

    if args.record is not None and _same_folder(args.record, args.folder):
        _error("--record: cannot record into the recording being replayed")
        return 2
    try:
        recording.to_ns(args.start)
        recording.to_ns(args.end)
    except ValueError as exc:
        _error(f"--from/--to: {exc}")
        return 2
    try:
        table = load(args.folder, args.source, args.start, args.end)
        outputs = _outputs(args, {"sources": []})
        with data_stdout(args.output) as out:
            return run_replay(table, _with_data(args, out, outputs), speed=args.speed,
                              interval=args.interval_ms / 1000)
    except ConfigError as exc:
        _errors(exc.lines)
        return 2
    except OSError as exc:  # the recording or --record cannot be read or written
        _error(f"{exc.filename}: {exc.strerror}" if exc.filename else str(exc))
        return 1


def _same_folder(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


def cmd_recording_repair(args: argparse.Namespace) -> int:
    if _record_missing("velto recording"):
        return 2
    with sigint_held():
        from velto import recording

    try:
        written = recording.repair(args.folder)
    except OSError as exc:
        _error(f"{exc.filename}: {exc.strerror}" if exc.filename else str(exc))
        return 1
    for path in written:
        sys.stdout.write(f"{path}\n")
    sys.stderr.write(f"{PROG}: {len(written)} segments completed in {args.folder}\n")
    return 0


def _print_batch(records: Sequence[Record], out: IO[str]) -> None:
    with sigint_held():
        from velto.records import message_record

    for record in records:
        out.write(message_record(record.source_id, record.protocol, record.timestamp,
                                 record.payload) + "\n")
    out.flush()


def _writer_gone(pid: int, path: str) -> None:
    sys.stderr.write(f"{PROG}: warning: {path}: the process that wrote this batch ({pid}) is no "
                     "longer running: these records are old\n")
    sys.stderr.flush()


def cmd_shm(args: argparse.Namespace) -> int:
    with sigint_held():
        from velto.shm import (ShmError, Snapshot, parse_region, process_alive, read_snapshot,
                               region_path)

    if args.path is None:
        try:
            args.path = region_path(args.name)
        except ShmError as exc:
            _error(f"--name: {exc}")
            return 2
    where = str(args.path)
    try:
        if not args.watch:
            snapshot = read_snapshot(args.path)
            _print_batch(parse_region(snapshot.image), sys.stdout)
            # A region without a writer's id (0) comes from a runtime that did not record it.
            if snapshot.writer_pid > 0 and not process_alive(snapshot.writer_pid):
                _writer_gone(snapshot.writer_pid, where)
            return 0
        flag = StopFlag()
        last: Snapshot | None = None
        reported = ""
        # The writer of the last batch printed, while it is alive; it is checked at every poll so
        # that its end is said once, even though no new batch follows it.
        watched = 0
        with stop_on_signals(flag):
            while flag.signal_name is None:
                try:
                    snapshot = read_snapshot(args.path)
                except ShmError as exc:
                    # Keep watching: the runtime may not have been started yet.
                    if str(exc) != reported:
                        reported = str(exc)
                        _error(reported)
                    time.sleep(args.interval_ms / 1000)
                    continue
                reported = ""
                # Only complete batches are read, so each one is printed once: when its sequence
                # number or writer is new, or, in a region without them, when its bytes are.
                if snapshot != last:
                    last = snapshot
                    _print_batch(parse_region(snapshot.image), sys.stdout)
                    watched = snapshot.writer_pid
                    if watched > 0 and not process_alive(watched):
                        _writer_gone(watched, where)
                        watched = 0
                elif watched > 0 and not process_alive(watched):
                    _writer_gone(watched, where)
                    watched = 0
                time.sleep(args.interval_ms / 1000)
        return 0
    except ShmError as exc:
        _error(str(exc))
        return 1


def cmd_ports(args: argparse.Namespace) -> int:
    with sigint_held():
        from velto.ports import list_ports, ports_json, ports_table

    ports = list_ports()
    if args.json:
        sys.stdout.write(ports_json(ports) + "\n")
        return 0
    if not ports:
        sys.stderr.write("no serial devices found\n")
        return 0
    sys.stdout.write("".join(line + "\n" for line in ports_table(ports)))
    return 0


def cmd_bench(args: argparse.Namespace) -> int:
    with sigint_held():
        from velto.bench import run_bench

    return run_bench(args.iterations, args.rounds, args.lines, args.timeout)


def build_parser() -> argparse.ArgumentParser:
    # Loads the core: the version and the defaults below are its own.
    import _velto_core

    parser = argparse.ArgumentParser(
        prog=PROG, description="Sensor acquisition with the velto core: serial, SPI and I2C.")
    parser.add_argument("--version", action="version",
                        version=f"%(prog)s {_velto_core.version()}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    # Taken by every command, after its name: `velto run -q cfg.json`.
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--log-level", choices=LOG_LEVELS, metavar="{" + ",".join(LOG_LEVELS) + "}",
                        help="the lowest level of the core's log lines "
                             "(default info; -q makes it warning)")
    common.add_argument("-q", "--quiet", action="store_true",
                        help="only warnings and errors: the core logs from warning up, and "
                             "run and demo show no status line, summary or banner")

    def loop_options(p: argparse.ArgumentParser) -> None:
        p.add_argument("--duration", type=_duration_s, metavar="SECONDS",
                       help="stop after this many seconds (at most a year)")
        p.add_argument("--output", "-o", metavar="FILE",
                       help="write the JSON lines to FILE instead of standard output")
        p.add_argument("--interval-ms", type=_period_ms, default=5.0, metavar="MS",
                       help="drain period in milliseconds, 0.1 to 60000 (default 5)")
        p.add_argument("--mqtt", metavar="URL",
                       help="publish to an MQTT broker: mqtt://[user@]host[:1883] or mqtts://...:8883"
                            " (password from VELTO_MQTT_PASSWORD or \"password_file\")")
        p.add_argument("--mqtt-prefix", metavar="PREFIX",
                       help="topic prefix; topics are PREFIX/SOURCE_ID (default velto/HOSTNAME)")
        p.add_argument("--mqtt-qos", type=int, choices=(0, 1), metavar="{0,1}",
                       help="MQTT quality of service (default 1)")
        p.add_argument("--mqtt-batch", action="store_true",
                       help="one message per source per drain, holding a JSON array of records")
        p.add_argument("--mqtt-insecure", action="store_true",
                       help="do not verify the broker's TLS certificate and host name")
        p.add_argument("--mqtt-flush-s", type=_number(0, 3600), metavar="SECONDS",
                       help="at the end, how long to wait for the broker to take what is queued,"
                            " 0 to 3600 (default 5)")
        p.add_argument("--view", nargs="?", const="127.0.0.1:8765", metavar="[HOST:]PORT",
                       help="serve a live page of the data (default 127.0.0.1:8765); "
                            "needs velto-core[view]")
        p.add_argument("--view-window", type=_window_s, default=30.0, metavar="SECONDS",
                       help="seconds of data the live page shows, at most a day (default 30)")
        p.add_argument("--record", metavar="DIR",
                       help="record into the folder DIR as Parquet, one subfolder per source")
        p.add_argument("--segment-s", type=_number(0, 24 * 3600, above=True), default=60.0,
                       metavar="SECONDS",
                       help="start a new file per source after this many seconds (default 60)")
        p.add_argument("--segment-mb", type=_number(0, 1 << 20, above=True), default=256.0,
                       metavar="MB",
                       help="... or when the open file reaches this many MB (default 256)")
        p.add_argument("--flush-s", type=_number(0.01, 60), default=1.0, metavar="SECONDS",
                       help="a kill loses at most this many seconds of the recording,"
                            " 0.01 to 60 (default 1)")
        p.add_argument("--metrics", nargs="?", const="127.0.0.1:9464", metavar="[HOST:]PORT",
                       help="serve Prometheus metrics at /metrics (default 127.0.0.1:9464); "
                            "needs velto-core[metrics]")
        p.add_argument("--metrics-token-file", metavar="FILE",
                       help="require the bearer token in FILE from scrapers (needed off "
                            "loopback)")

    def config_options(p: argparse.ArgumentParser, optional: bool = False) -> None:
        p.add_argument("config", metavar="CONFIG", nargs="?" if optional else None,
                       help="configuration file, or - for standard input"
                            + (" (or --port instead)" if optional else ""))
        p.add_argument("--lenient", action="store_true",
                       help="warn about unknown keys instead of refusing the configuration")

    check = sub.add_parser("check", parents=[common],
                           help="check a configuration: every problem on its own line")
    config_options(check)
    check.add_argument("--effective", action="store_true",
                       help="print the configuration with every default filled in")
    check.set_defaults(func=cmd_check)

    run = sub.add_parser("run", parents=[common],
                         help="run a configuration and print every message as a JSON line")
    config_options(run, optional=True)
    quick = run.add_argument_group("quick start", "one serial device, without a configuration file")
    quick.add_argument("--port", metavar="PATH",
                       help="read this serial device (/dev/ttyUSB0, or a name under /dev)")
    quick.add_argument("--baudrate", type=_integer(1, 2**31 - 1), metavar="N",
                       help="line speed in bits per second (default 115200)")
    quick.add_argument("--parser", choices=("json", "csv", "raw"),
                       help="how a line becomes a record (default json)")
    quick.add_argument("--id", dest="source_id", metavar="NAME",
                       help="the source's id in every record (default the port's name)")
    run.add_argument("--send-to", metavar="ID",
                     help="send each line of standard input to the serial source ID, ended with "
                          "its \"eol\"")
    loop_options(run)
    run.set_defaults(func=cmd_run)

    demo = sub.add_parser("demo", parents=[common],
                          help="run emulated sensors on pseudo-terminals (no hardware)")
    loop_options(demo)
    demo.add_argument("--rate", type=_rate_hz, default=10.0, metavar="HZ",
                      help="lines per second from each sensor, 0.1 to 10000 (default 10)")
    demo.add_argument("--shared-memory", metavar="NAME",
                      help="mirror into the region NAME instead of "
                           f"{_velto_core.REGION_DEFAULT_NAME}")
    demo.set_defaults(func=cmd_demo, duration=10.0)

    replay = sub.add_parser("replay", parents=[common],
                            help="play a recording through the outputs of velto run")
    replay.add_argument("folder", metavar="DIR", help="the recording folder (--record DIR)")
    loop_options(replay)
    replay.add_argument("--speed", type=_number(0, 1e6), default=1.0, metavar="X",
                        help="the recorded spacing divided by X; 0 as fast as possible"
                             " (default 1)")
    replay.add_argument("--from", dest="start", metavar="T",
                        help="from this time on: seconds since 1970 or ISO 8601 (UTC unless"
                             " it says otherwise)")
    replay.add_argument("--to", dest="end", metavar="T", help="up to (not including) this time")
    replay.add_argument("--source", action="append", metavar="ID",
                        help="only this source (repeat for more)")
    replay.set_defaults(func=cmd_replay)

    rec = sub.add_parser("recording", parents=[common],
                         help="look after recording folders")
    rec_sub = rec.add_subparsers(dest="action", required=True, metavar="ACTION")
    repair = rec_sub.add_parser("repair", help="complete the segments a killed run left open")
    repair.add_argument("folder", metavar="DIR")
    repair.set_defaults(func=cmd_recording_repair)

    shm = sub.add_parser("shm", parents=[common],
                         help="print the latest batch from the shared-memory region")
    shm.add_argument("--watch", action="store_true", help="keep printing each new batch")
    where = shm.add_mutually_exclusive_group()
    where.add_argument("--name", default=_velto_core.REGION_DEFAULT_NAME,
                       help='region name, the runtime\'s "shared_memory" (default %(default)s)')
    where.add_argument("--path", help="read this file instead (default /dev/shm/NAME)")
    shm.add_argument("--interval-ms", type=_period_ms, default=50.0, metavar="MS",
                     help="poll period for --watch, 0.1 to 60000 (default 50)")
    shm.set_defaults(func=cmd_shm)

    ports = sub.add_parser("ports", parents=[common], help="list the serial devices present")
    ports.add_argument("--json", action="store_true",
                       help="print a JSON array: device, kind, usb_id, vid, pid, serial_number, "
                            "manufacturer, product, description, by_id")
    ports.set_defaults(func=cmd_ports)

    bench = sub.add_parser("bench", parents=[common],
                           help="benchmark the ring, the drain and serial ingestion")
    bench.add_argument("--iterations", type=int, default=_velto_core.RING_MAX_QUEUED,
                       help="pushes for benchmark_buffer (default %(default)s, one full ring)")
    bench.add_argument("--rounds", type=int, default=15, help="drain rounds (default 15)")
    bench.add_argument("--lines", type=int, default=20000, help="lines for ingestion (default 20000)")
    bench.add_argument("--timeout", type=float, default=30.0, help="ingestion time limit in seconds")
    bench.set_defaults(func=cmd_bench)
    return parser


# Arguments that name files: Linux file names are bytes, so one that is not UTF-8 still names its
# file (Python carries the bytes through as lone surrogates).
_FILE_ARGUMENTS = frozenset({"config", "output", "path"})


def _undecodable_argument(args: argparse.Namespace) -> str | None:
    """The option of the first text argument that is not UTF-8, or None.

    Python decodes the command line with surrogateescape: a byte that is not UTF-8 becomes a
    lone surrogate, which no text handed to the core or a broker may hold."""
    for dest, value in vars(args).items():
        if dest in _FILE_ARGUMENTS or not isinstance(value, str):
            continue
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            return "--" + dest.replace("_", "-")
    return None


def _open_standard_descriptors() -> None:
    """Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed (`velto run >&-`).

    Left closed, the next file opened takes its number: the core's log lines, written to
    descriptor 1, would land in a serial port or the shared-memory region. Python leaves the
    matching sys stream None then; it gets one on /dev/null too.
    """
    for fd, name, mode in ((0, "stdin", "r"), (1, "stdout", "w"), (2, "stderr", "w")):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)  # the lowest free number: fd itself, or above
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
            if getattr(sys, name) is None:
                setattr(sys, name, open(fd, mode, encoding="utf-8", closefd=False))


def _silence_stdout() -> None:
    """Points descriptor 1 at /dev/null, so that the interpreter's last flush of what is still
    buffered for a standard output that can take no more cannot fail at exit."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)


def _apply_log_level(args: argparse.Namespace) -> None:
    """The core's log threshold from --log-level, or warning for -q; info (the core's own
    default) otherwise."""
    import _velto_core

    level = args.log_level or ("warning" if args.quiet else None)
    if level is not None:
        _velto_core.set_log_level(level)


class _WithoutPandas(importlib.abc.MetaPathFinder):
    """Refuses `import pandas`. pyarrow looks for pandas the first time it converts any Python
    value, to recognise pandas objects, and importing pandas takes half a second or more of a
    command's start (and tens of MB); the velto command never hands pyarrow a pandas object."""

    def find_spec(self, fullname: str, path: Sequence[str] | None = None,
                  target: Any = None) -> None:
        del path, target
        if fullname == "pandas" or fullname.startswith("pandas."):
            raise ModuleNotFoundError(f"the velto command does not use {fullname}", name=fullname)
        return None


def main(argv: Sequence[str] | None = None) -> int:
    """The velto command; `argv` defaults to the process's own arguments."""
    _open_standard_descriptors()
    if argv is None and "pandas" not in sys.modules:
        # The process is the velto command (a caller that passes argv may go on to use pandas).
        sys.meta_path.insert(0, _WithoutPandas())
    try:
        # Building the parser loads the core (for --version and the defaults it sets).
        with sigint_held():
            args = build_parser().parse_args(argv)
        undecodable = _undecodable_argument(args)
        if undecodable is not None:
            # Only the option is named: the value may be a secret, and cannot be shown as it is.
            _error(f"{undecodable}: not UTF-8 text")
            return 2
        _apply_log_level(args)
        result: int = args.func(args)
        sys.stdout.flush()
    except BrokenPipeError:
        # Whoever read standard output has gone (`velto ports | head -1`): there is no one left
        # to tell, and stopping is what they asked for.
        _silence_stdout()
        return 0
    except KeyboardInterrupt as exc:
        # SIGINT outside a run loop's own handling (reading or checking a configuration, parsing
        # arguments, a benchmark, waiting for a broker): one line and the shell's status for it,
        # not a traceback. Interrupted carries SIGTERM too.
        sys.stderr.write(f"{PROG}: interrupted\n")
        sys.stderr.flush()
        return 128 + getattr(exc, "signum", signal.SIGINT)
    except OSError as exc:
        # What no command expects, writing to a full disk above all: one line, not a traceback.
        _error(f"{exc.filename}: {exc.strerror}" if exc.filename else exc.strerror or str(exc))
        try:
            sys.stdout.flush()
        except OSError:
            _silence_stdout()
        return 1
    return result
