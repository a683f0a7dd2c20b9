"""The C++ JSON lines formatter (what `velto run` writes) against the Python reference formatter,
byte for byte: a table of payloads that matter, then random ones."""

import json
import random

import pytest

import _velto_core
from velto.records import format_message

LONGEST_ID = "s" * 63  # the source_id field holds 63 bytes and a terminating zero


def record(payload: bytes, source_id: str = "src", protocol: str = "serial",
           timestamp: float = 1797312001.2251) -> _velto_core.SensorMessage:
    msg = _velto_core.SensorMessage()
    msg.source_id = source_id
    msg.protocol = protocol
    msg.timestamp = timestamp
    msg.payload = payload
    return msg


def reference(messages: list[_velto_core.SensorMessage]) -> bytes:
    return "".join(format_message(m) + "\n" for m in messages).encode("utf-8")


def assert_same(messages: list[_velto_core.SensorMessage]) -> None:
    ours = _velto_core.format_json_lines(messages)
    expected = reference(messages)
    if ours != expected:  # one line at a time, so a failure names the payload
        for msg, got, want in zip(messages, ours.split(b"\n"), expected.split(b"\n")):
            assert got == want, msg.payload


NESTED = json.dumps({"imu": {"acc": [0.01, -9.81, 0.5], "ok": True}, "tags": ["a", None]})

PAYLOADS = {
    "flat JSON": b'{"hum":40.25,"seq":7,"temp_c":21.5}',
    "nested JSON with spaces": NESTED.encode(),
    "member order kept": b'{"b":1,"a":2}',
    "repeated keys": b'{"a":1,"b":{"x":1,"x":[2]},"a":3}',
    "cut at 512 bytes": (b'{"raw":"' + b"x" * 600)[:512],
    "512 bytes of valid JSON": b'["' + b"y" * 508 + b'"]',
    "invalid UTF-8": b'{"a":"\xff\xfe"}',
    "overlong UTF-8": b'"\xc0\xaf"',
    "UTF-8 surrogate": b'"\xed\xa0\x80"',
    "lone surrogate escape": b'{"t":"\\ud800"}',
    "lone low surrogate and astral escape": b'["\\udc00x", "\\ud83d\\ude00", "\\ud83dx"]',
    "surrogate with non-ASCII around": '{"t":"\\udbff é ✓ 😀 \x7f"}'.encode(),
    "escapes": b'"\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\u001f\\u007f\\u00e9\\u2028"',
    "raw non-ASCII": '"é ✓ 😀 \x7f \u2028"'.encode(),
    "control character unescaped": b'"a\x01b"',
    "SPI bytes": bytes([0x00, 0x9F, 0xFF, 0x10]),
    "I2C bytes": bytes(range(32)),
    "empty": b"",
    "whitespace only": b" \t\r\n",
    "scalars": b"42",
    "null": b"null",
    "string": b'"text"',
    "leading zero": b"01",
    "trailing comma": b"[1,]",
    "NaN": b"NaN",
    "Infinity": b'{"a":-Infinity}',
    "BOM": b"\xef\xbb\xbf{}",
    "big numbers": b"[1e400,-1e400,1e-400,-1e-400,123456789012345678901234567890,-0,-0.0,0e99999]",
    "float forms": b"[0.1,1.10,100.0,1e16,1e15,0.0001,0.00001,1.5e-7,123456789.123456789,5e-324,1.7976931348623157e308]",
    "deep nesting": b"[" * 256 + b"]" * 256,
    "too deep for the payload": b"[" * 300,
    "trailing garbage": b'{"a":1} x',
    "two values": b"1 2",
}


@pytest.mark.parametrize("payload", PAYLOADS.values(), ids=PAYLOADS.keys())
def test_payload_formats_as_the_reference(payload: bytes) -> None:
    assert_same([record(payload)])


@pytest.mark.parametrize(
    ("source_id", "protocol"),
    [
        (LONGEST_ID, "p" * 31),
        ("é" * 31 + "x", "serial"),       # 63 bytes of two-byte characters and one more
        ("é" * 32, "serial"),             # cut inside the last character: shown with U+FFFD
        ('quote" back\\ nl\n tab\t', "i2c"),
        ("😀" * 16, "spi"),               # cut inside a four-byte character
    ],
)
def test_text_fields_format_as_the_reference(source_id: str, protocol: str) -> None:
    # A lone surrogate escape puts the whole line in ASCII only when the payload is JSON.
    assert_same([record(payload, source_id, protocol)
                 for payload in (b'{"v":1}', b'"\\ud800"', b'["\\ud800", x')])


@pytest.mark.parametrize("timestamp", [0.0, -0.0, 1e-7, 0.5, 1797312001.2251, 1e16, 1e22,
                                       float("inf"), float("-inf"), float("nan"), 5e-324])
def test_timestamps_format_as_the_reference(timestamp: float) -> None:
    assert_same([record(b"1", timestamp=timestamp)])


JSON_PIECES = ['{"a":', "[", "]", "}", ",", ":", '"k"', '"\\u00e9"', '"\\ud800"', "1", "-0",
               "0.5", "1e5", "1.25E-3", "true", "null", " ", "\n", "é", "\\", '"', "x", "01",
               "9" * 25, ".", "e"]


def random_json(rng: random.Random, depth: int = 0) -> object:
    kind = rng.randrange(8 if depth < 4 else 5)
    if kind == 0:
        return rng.choice([True, False, None])
    if kind == 1:
        return rng.randrange(-10**20, 10**20)
    if kind == 2:
        return rng.choice([rng.uniform(-1e6, 1e6), rng.random() * 10 ** rng.randrange(-320, 308)])
    if kind in (3, 4):
        return "".join(chr(rng.choice([rng.randrange(32, 127), rng.randrange(0, 0x11000)]))
                       for _ in range(rng.randrange(6)))
    if kind == 5:
        return [random_json(rng, depth + 1) for _ in range(rng.randrange(4))]
    keys = [rng.choice(["a", "b", "é", "k\\", str(rng.randrange(5))]) for _ in range(rng.randrange(5))]
    return {k: random_json(rng, depth + 1) for k in keys}


def test_random_payloads_format_as_the_reference() -> None:
    rng = random.Random(20261215)
    messages = []
    for _ in range(3000):
        choice = rng.randrange(4)
        if choice == 0:  # valid JSON, compact or spaced, possibly with surrogates in escapes
            text = json.dumps(random_json(rng), ensure_ascii=rng.random() < 0.5,
                              indent=rng.choice([None, 1]))
            payload = text.encode("utf-8", "surrogatepass")
        elif choice == 1:  # JSON pieces glued at random: mostly invalid, sometimes not
            payload = "".join(rng.choice(JSON_PIECES) for _ in range(rng.randrange(12))).encode()
        elif choice == 2:  # valid JSON with one byte changed
            payload = bytearray(json.dumps(random_json(rng)).encode())
            if payload:
                payload[rng.randrange(len(payload))] = rng.randrange(256)
            payload = bytes(payload)
        else:  # random bytes
            payload = rng.randbytes(rng.randrange(40))
        source = rng.randbytes(rng.randrange(8)).decode("latin-1") if rng.random() < 0.1 else "src"
        messages.append(record(payload[:512], source_id=source,
                               timestamp=rng.choice([rng.random() * 2e9, rng.random()])))
    assert_same(messages)
