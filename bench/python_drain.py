"""Cost per record of SensorBuffer.drain() into Python objects, against building the same amount
of data in pure Python (a tuple of a new 512-byte bytes object and a float), in one run."""

import argparse
import statistics
import time

import _velto_core

RECORDS = 16383


def drain_ns_per_record(buffer: _velto_core.SensorBuffer, msg: _velto_core.SensorMessage) -> float:
    for _ in range(RECORDS):
        buffer.push(msg)
    start = time.perf_counter_ns()
    drained = buffer.drain()
    elapsed = time.perf_counter_ns() - start
    assert len(drained) == RECORDS
    return elapsed / RECORDS


def tuple_ns_per_record(source: bytes) -> float:
    start = time.perf_counter_ns()
    # bytes(memoryview) makes a new 512-byte object each time, as a drain must.
    view = memoryview(source)
    built = [(bytes(view), 1.5) for _ in range(RECORDS)]
    elapsed = time.perf_counter_ns() - start
    assert len(built) == RECORDS
    return elapsed / RECORDS


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()

    buffer = _velto_core.SensorBuffer()
    msg = _velto_core.SensorMessage()
    msg.source_id = "bench"
    msg.protocol = "mock"
    msg.payload = bytes(range(256)) * 2
    source = bytes(512)
    drains, tuples = [], []
    for _ in range(args.rounds):
        drains.append(drain_ns_per_record(buffer, msg))
        tuples.append(tuple_ns_per_record(source))
    drain, baseline = statistics.median(drains), statistics.median(tuples)
    print(f"{'python drain of 16383 records':<44}{drain:>10.1f} ns/record")
    print(f"{'pure-Python tuple(bytes(512), float)':<44}{baseline:>10.1f} ns/record")
    print(f"{'ratio drain / tuple (goal <= 0.6)':<44}{drain / baseline:>10.2f}")


if __name__ == "__main__":
    main()
