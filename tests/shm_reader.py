"""Reads the runtime's shared-memory region as any other process would, with no help from the
module, and prints it as JSON: count, mode, size, all_zero, records_zero (the count and every
record slot), the trailer and the first N record slots.

Usage: python shm_reader.py PATH [N]

Layout: a native 32-bit count at offset 0, then 624-byte records from offset 4 (record i at
4 + 624 * i): source_id 64 bytes and protocol 32 bytes (zero-terminated UTF-8), timestamp f64 at
+96, payload 512 bytes at +104, payload_size u32 at +616. Records are not 8-byte aligned in the
region, so fields are unpacked from bytes. The writer's pid (i32) is at 65524, the sequence number
(u64) at 65528."""

import json
import mmap
import os
import struct
import sys

SIZE = 65536
RECORD = 624


def text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("utf-8")


def record(view, i: int) -> dict:
    base = 4 + RECORD * i
    (timestamp,) = struct.unpack_from("=d", view, base + 96)
    (size,) = struct.unpack_from("=I", view, base + 616)
    return {
        "source_id": text(view[base:base + 64]),
        "protocol": text(view[base + 64:base + 96]),
        "timestamp": timestamp,
        "payload": bytes(view[base + 104:base + 104 + min(size, 512)]).hex(),
        "payload_size": size,
    }


def main() -> None:
    path = sys.argv[1]
    slots = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    fd = os.open(path, os.O_RDONLY)
    try:
        st = os.fstat(fd)
        with mmap.mmap(fd, SIZE, mmap.MAP_SHARED, mmap.PROT_READ) as view:
            (count,) = struct.unpack_from("=I", view, 0)
            out = {
                "count": count,
                "mode": st.st_mode & 0o777,
                "size": st.st_size,
                "all_zero": view[:] == bytes(SIZE),
                "records_zero": view[:4 + 105 * RECORD] == bytes(4 + 105 * RECORD),
                "tail_zero": view[4 + 105 * RECORD:] == bytes(SIZE - 4 - 105 * RECORD),
                "pid": struct.unpack_from("=i", view, 65524)[0],
                "sequence": struct.unpack_from("=Q", view, 65528)[0],
                "records": [record(view, i) for i in range(slots)],
            }
    finally:
        os.close(fd)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
