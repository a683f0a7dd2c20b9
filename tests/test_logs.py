"""The core's log lines routed into Python's logging: levels mapped, lines from worker threads
(a serial source whose port vanishes logs from its worker) delivered on the "velto-logs" thread
without deadlock, handlers that call back into the core or block, the level threshold, and the way
back to the console."""

import json
import logging
import os
import threading
import time

import pytest

import _velto_core
import velto.logs
from runtime_support import Log, SerialPty, stats, wait_until


class Collect(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []
        self.records_lock = threading.Lock()

    def emit(self, record: logging.LogRecord) -> None:
        with self.records_lock:
            self.records.append(record)

    def lines(self) -> list[tuple[int, str]]:
        with self.records_lock:
            return [(r.levelno, r.getMessage()) for r in self.records]


@pytest.fixture
def collected():
    logger = logging.getLogger("velto.test")
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    handler = Collect()
    logger.addHandler(handler)
    assert velto.logs.to_logging(logger) is logger
    try:
        yield handler
    finally:
        velto.logs.to_console()
        velto.logs.set_level("info")
        logger.removeHandler(handler)


def config(port, **options) -> str:
    return json.dumps({"shared_memory": False, "sources": [
        {"id": "dev", "protocol": "serial", "options": {"port": str(port), **options}}]})


def test_worker_lines_reach_logging_with_their_levels_and_not_stdout(tmp_path, collected):
    link = tmp_path / "port"
    pty = SerialPty()
    os.symlink(pty.port, link)
    with Log() as log:
        with _velto_core.VeltoRuntime(config(link)) as rt:
            opened = (logging.INFO, f"Opened serial port {link} @ 115200 baud")
            wait_until(lambda: opened in collected.lines(), what="open line")
            pty.close()  # the port vanishes: the worker logs the loss
            wait_until(lambda: json.loads(rt.get_stats())["drivers"][0]["state"] == "ended",
                       what="ended")
            reason = json.loads(rt.get_stats())["drivers"][0]["last_error"]
            lost = (logging.ERROR, f"Lost serial port {link}: {reason}")
            wait_until(lambda: lost in collected.lines(), what="loss line")
        stopped = (logging.INFO, "Stopped driver: dev")
        wait_until(lambda: (logging.INFO, "Started 1 drivers") in collected.lines(), what="start")
        assert velto.logs.flush() >= 0
        assert log.lines() == [], "nothing went to standard output"
    threads = {r.threadName for r in collected.records if r.getMessage() == lost[1]}
    assert threads == {"velto-logs"}
    assert stopped not in collected.lines(), "the worker had ended: no stop lines"


def test_handler_that_calls_the_core_and_blocks_does_not_deadlock(collected):
    rt = _velto_core.VeltoRuntime(json.dumps({"shared_memory": False, "sources": [
        {"id": f"s{i}", "protocol": "serial", "options": {"port": f"/dev/velto-none-{i}"}}
        for i in range(8)]}))
    seen: list[str] = []

    def handler(level: str, message: str) -> None:
        # Calls back into the core (which takes its own locks) and sleeps with the lock held.
        rt.get_stats()
        _velto_core.log_level()
        time.sleep(0.002)
        seen.append(message)

    _velto_core.set_log_handler(handler)
    started = time.monotonic()
    rt.start()  # eight workers fail to open at once, each logging two error lines
    wait_until(lambda: all(d["state"] == "ended" for d in stats(rt)["drivers"]), what="ended")
    rt.stop()
    assert time.monotonic() - started < 10
    wait_until(lambda: sum(m.startswith("Failed to open serial port") for m in seen) == 16,
               what="sixteen failure lines")
    assert seen.count("Started 8 drivers") == 1


def test_a_failing_handler_does_not_stop_the_lines_after_it(collected):
    calls: list[str] = []

    def handler(level: str, message: str) -> None:
        calls.append(message)
        raise RuntimeError("handler broke")

    _velto_core.set_log_handler(handler)
    _velto_core.VeltoRuntime("{").start()  # logs the parse error and "No sources configured"
    wait_until(lambda: len(calls) >= 2, what="both lines")


def test_level_threshold_and_names(collected):
    assert velto.logs.level() == "info"
    velto.logs.set_level("error")
    assert velto.logs.level() == "error"
    _velto_core.VeltoRuntime("{}").start()  # "No sources configured" is a warning
    with _velto_core.VeltoRuntime("{"):  # a parse error is an error
        pass
    wait_until(lambda: any(level == logging.ERROR for level, _ in collected.lines()),
               what="error line")
    assert all(level >= logging.ERROR for level, _ in collected.lines())
    with pytest.raises(ValueError, match='^unknown log level "warn"; choose trace, debug, info, '
                                         "warning, error, critical or off$"):
        velto.logs.set_level("warn")
    assert velto.logs.level() == "error"


def test_back_to_the_console(collected):
    velto.logs.to_console()
    with Log() as log:
        _velto_core.VeltoRuntime("{}").start()
        log.wait_for("warning", "No sources configured")
    assert collected.lines() == []
    with pytest.raises(TypeError):
        _velto_core.set_log_handler(42)  # type: ignore[arg-type]


@pytest.mark.parametrize(("name", "signature"), [
    ("set_log_handler",
     "set_log_handler(handler: collections.abc.Callable[[str, str], object] | None) -> None"),
    ("set_log_level", "set_log_level(level: str) -> None"),
    ("log_level", "log_level() -> str"),
    ("flush_logs", "flush_logs() -> int"),
])
def test_log_functions_are_documented(name, signature):
    doc = getattr(_velto_core, name).__doc__
    first, blank, text = doc.partition("\n\n")
    assert first == signature
    assert blank and text.strip()
