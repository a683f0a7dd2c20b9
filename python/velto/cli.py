"""The `velto` command: check or run a configuration, run the demo, read shared memory, list
ports, benchmark."""

from __future__ import annotations

import argparse
import json
import math
import signal
import sys
import time
from collections.abc import Callable, Iterable, Sequence
from typing import IO, TYPE_CHECKING

from velto.shm import Record

if TYPE_CHECKING:
    # Only for annotations: the validator library is imported by the commands that check.
    from velto.config import CheckedConfig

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


# A drain or poll period: below a tenth of a millisecond the loop only spins; beyond a minute a
# busy source fills the ring between two drains.
_period_ms = _number(0.1, 60000)
# Up to a year; without --duration, velto runs until it is stopped.
_duration_s = _number(0, 365 * 24 * 3600, above=True)
_rate_hz = _number(0.1, 10000)


def _accept(checked: CheckedConfig, lenient: bool) -> bool:
    """Prints the checked configuration's warnings and errors; True when it may run."""
    for line in checked.warnings(lenient):
        sys.stderr.write(f"{PROG}: warning: {line}\n")
    errors = checked.errors(lenient)
    _errors(errors)
    sys.stderr.flush()
    return not errors


def cmd_check(args: argparse.Namespace) -> int:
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


def cmd_run(args: argparse.Namespace) -> int:
    from velto.config import check_source
    from velto.ingest import ConfigError, data_stdout, run_runtime

    try:
        checked = check_source(args.config)
        if not _accept(checked, args.lenient):
            return 2
        with data_stdout(args.output) as out:
            return run_runtime(checked.text, out, duration=args.duration,
                               interval=args.interval_ms / 1000)
    except ConfigError as exc:
        _errors(exc.lines)
        return 2
    except OSError as exc:  # --output cannot be opened
        _error(f"{exc.filename}: {exc.strerror}" if exc.filename else str(exc))
        return 1


def cmd_demo(args: argparse.Namespace) -> int:
    from velto.config import check_text
    from velto.ingest import ConfigError, data_stdout, run_runtime
    from velto.sensors import demo_sensors

    pairs = demo_sensors(args.rate)
    config = json.dumps({"sources": [entry for _, entry in pairs]})
    lasting = f"for {args.duration:g} s"
    for sensor, entry in pairs:
        options = entry["options"]
        assert isinstance(options, dict)
        sys.stderr.write(f"{PROG} demo: {sensor.name} on {sensor.port} "
                         f"({options['parser']} lines at {args.rate:g} Hz)\n")
    sys.stderr.write(f"{PROG} demo: reading through the serial driver {lasting}; "
                     "JSON lines follow on standard output\n")
    sys.stderr.flush()

    def start_sensors() -> None:
        for sensor, _ in pairs:
            sensor.start()

    try:
        # The same check as `velto run`: the generated entries must pass it too.
        if not _accept(check_text(config, "demo configuration"), lenient=False):
            return 2
        with data_stdout(args.output) as out:
            return run_runtime(config, out, duration=args.duration,
                               interval=args.interval_ms / 1000, on_started=start_sensors)
    except ConfigError as exc:
        _errors(exc.lines)
        return 2
    finally:
        for sensor, _ in pairs:
            sensor.close()


def _print_batch(records: Sequence[Record], out: IO[str]) -> None:
    from velto.ingest import message_record

    for record in records:
        out.write(message_record(record.source_id, record.protocol, record.timestamp,
                                 record.payload) + "\n")
    out.flush()


def cmd_shm(args: argparse.Namespace) -> int:
    from velto.ingest import StopFlag, stop_on_signals
    from velto.shm import ShmError, parse_region, read_region

    try:
        if not args.watch:
            _print_batch(parse_region(read_region(args.path)), sys.stdout)
            return 0
        flag = StopFlag()
        last = b""
        reported = ""
        with stop_on_signals(flag):
            while flag.signal_name is None:
                try:
                    region = read_region(args.path)
                except ShmError as exc:
                    # Keep watching: the runtime may not have been started yet.
                    if str(exc) != reported:
                        reported = str(exc)
                        _error(reported)
                    time.sleep(args.interval_ms / 1000)
                    continue
                reported = ""
                if region != last:
                    last = region
                    _print_batch(parse_region(region), sys.stdout)
                time.sleep(args.interval_ms / 1000)
        return 0
    except ShmError as exc:
        _error(str(exc))
        return 1
    except BrokenPipeError:
        return 0


def cmd_ports(args: argparse.Namespace) -> int:
    from velto.ports import list_ports

    ports = list_ports()
    if not ports:
        sys.stderr.write("no serial devices found\n")
        return 0
    rows = [("DEVICE", "KIND", "DESCRIPTION")] + [(p.device, p.kind, p.description) for p in ports]
    widths = [max(len(r[i]) for r in rows) for i in range(2)]
    for port, row in zip([None, *ports], rows):
        sys.stdout.write(f"{row[0]:<{widths[0]}}  {row[1]:<{widths[1]}}  {row[2]}".rstrip() + "\n")
        if port is not None:
            for link in port.by_id:
                sys.stdout.write(f"  {link}\n")
    return 0


def cmd_bench(args: argparse.Namespace) -> int:
    from velto.bench import run_bench

    return run_bench(args.iterations, args.rounds, args.lines, args.timeout)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Sensor acquisition with the velto core: serial, SPI and I2C.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def loop_options(p: argparse.ArgumentParser) -> None:
        p.add_argument("--duration", type=_duration_s, metavar="SECONDS",
                       help="stop after this many seconds (at most a year)")
        p.add_argument("--output", "-o", metavar="FILE",
                       help="write the JSON lines to FILE instead of standard output")
        p.add_argument("--interval-ms", type=_period_ms, default=5.0, metavar="MS",
                       help="drain period in milliseconds, 0.1 to 60000 (default 5)")

    def config_options(p: argparse.ArgumentParser) -> None:
        p.add_argument("config", metavar="CONFIG",
                       help="configuration file, or - for standard input")
        p.add_argument("--lenient", action="store_true",
                       help="warn about unknown keys instead of refusing the configuration")

    check = sub.add_parser("check", help="check a configuration: every problem on its own line")
    config_options(check)
    check.add_argument("--effective", action="store_true",
                       help="print the configuration with every default filled in")
    check.set_defaults(func=cmd_check)

    run = sub.add_parser("run", help="run a configuration and print every message as a JSON line")
    config_options(run)
    loop_options(run)
    run.set_defaults(func=cmd_run)

    demo = sub.add_parser("demo", help="run emulated sensors on pseudo-terminals (no hardware)")
    loop_options(demo)
    demo.add_argument("--rate", type=_rate_hz, default=10.0, metavar="HZ",
                      help="lines per second from each sensor, 0.1 to 10000 (default 10)")
    demo.set_defaults(func=cmd_demo, duration=10.0)

    shm = sub.add_parser("shm", help="print the latest batch from the shared-memory region")
    shm.add_argument("--watch", action="store_true", help="keep printing each new batch")
    shm.add_argument("--path", default="/dev/shm/velto_shm", help="region path (default %(default)s)")
    shm.add_argument("--interval-ms", type=_period_ms, default=50.0, metavar="MS",
                     help="poll period for --watch, 0.1 to 60000 (default 50)")
    shm.set_defaults(func=cmd_shm)

    ports = sub.add_parser("ports", help="list the serial devices present")
    ports.set_defaults(func=cmd_ports)

    bench = sub.add_parser("bench", help="benchmark the ring, the drain and serial ingestion")
    bench.add_argument("--iterations", type=int, default=16383,
                       help="pushes for benchmark_buffer (default 16383, one full ring)")
    bench.add_argument("--rounds", type=int, default=15, help="drain rounds (default 15)")
    bench.add_argument("--lines", type=int, default=20000, help="lines for ingestion (default 20000)")
    bench.add_argument("--timeout", type=float, default=30.0, help="ingestion time limit in seconds")
    bench.set_defaults(func=cmd_bench)
    return parser


def _version() -> str:
    try:
        import _velto_core
    except ImportError:
        return "(module _velto_core not importable)"
    return _velto_core.version()


def main(argv: Sequence[str] | None = None) -> int:
    try:
        args = build_parser().parse_args(argv)
        result: int = args.func(args)
    except KeyboardInterrupt:
        # SIGINT outside a run loop's own handling (reading or checking a configuration, parsing
        # arguments, a benchmark): one line and the shell's status for it, not a traceback.
        sys.stderr.write(f"{PROG}: interrupted\n")
        sys.stderr.flush()
        return 128 + signal.SIGINT
    return result
