import math

import pytest

import _velto_core
from _velto_core import SensorMessage


def test_new_record_is_empty(msg):
    assert (msg.source_id, msg.protocol, msg.timestamp, msg.payload, msg.payload_size) == (
        "", "", 0.0, b"", 0)
    assert msg.to_dict() == {"source_id": "", "protocol": "", "timestamp": 0.0, "payload": b""}


def test_to_dict_keys_in_order_and_values(msg):
    msg.source_id, msg.protocol, msg.timestamp, msg.payload = "imu", "serial", 1.25, b"\x00\x01"
    d = msg.to_dict()
    assert list(d) == ["source_id", "protocol", "timestamp", "payload"]
    assert d == {"source_id": "imu", "protocol": "serial", "timestamp": 1.25, "payload": b"\x00\x01"}


@pytest.mark.parametrize(
    "field, value, expected",
    [
        ("source_id", "a" * 100, "a" * 63),
        ("protocol", "b" * 40, "b" * 31),
        ("source_id", "a" * 63, "a" * 63),
        ("protocol", "ab\x00cd", "ab"),
        ("source_id", "ab\x00cd", "ab"),
        ("source_id", "température", "température"),
        ("protocol", "é" * 15 + "ab", "é" * 15 + "a"),  # 30 bytes of "é", then one byte left
    ],
)
def test_text_fields_are_cut_by_bytes(msg, field, value, expected):
    setattr(msg, field, value)
    assert getattr(msg, field) == expected


@pytest.mark.parametrize("field", ["source_id", "protocol"])
def test_text_field_is_zeroed_before_each_copy(msg, field):
    setattr(msg, field, "abcdef")
    setattr(msg, field, "ab")
    assert getattr(msg, field) == "ab"


@pytest.mark.parametrize("field, width", [("source_id", 64), ("protocol", 32)])
def test_cut_inside_multibyte_character_raises_on_read(msg, field, width):
    setattr(msg, field, "a" * (width - 2) + "é")
    with pytest.raises(UnicodeDecodeError):
        getattr(msg, field)
    with pytest.raises(UnicodeDecodeError):
        msg.to_dict()


def test_payload_longer_than_512_is_cut(msg):
    msg.payload = bytes(range(256)) * 3
    assert msg.payload_size == 512
    assert msg.payload == (bytes(range(256)) * 2)


def test_payload_keeps_older_bytes_past_new_size(msg):
    first = bytes(range(20))
    msg.payload = first
    msg.payload = b"x" * 10
    msg.payload_size = 20
    assert msg.payload == b"x" * 10 + first[10:20]


@pytest.mark.parametrize("size", [513, 1000, 2**32 - 1])
def test_payload_size_above_512_never_reads_past_the_field(msg, size):
    msg.payload = b"z" * 512
    msg.payload_size = size
    assert msg.payload_size == size  # stored as written
    assert msg.payload == b"z" * 512
    assert msg.to_dict()["payload"] == b"z" * 512


def test_payload_size_does_not_touch_payload(msg):
    msg.payload = b"abc"
    msg.payload_size = 1
    assert msg.payload == b"a"
    msg.payload_size = 3
    assert msg.payload == b"abc"


def test_payload_is_a_new_bytes_object(msg):
    msg.payload = b"abc"
    assert msg.payload is not msg.payload
    assert type(msg.payload) is bytes


class BytesSubclass(bytes):
    pass


class IntLike:
    def __index__(self):
        return 7


@pytest.mark.parametrize(
    "field, value, expected",
    [
        ("timestamp", 3, 3.0),
        ("timestamp", -1.5, -1.5),
        ("timestamp", math.inf, math.inf),
        ("payload_size", 0, 0),
        ("payload_size", 2**32 - 1, 2**32 - 1),
        ("payload_size", True, 1),
        ("payload_size", IntLike(), 7),
        ("payload", BytesSubclass(b"ab"), b"ab"),
        ("payload", b"", b""),
        ("source_id", "x", "x"),
    ],
)
def test_accepted_values(msg, field, value, expected):
    setattr(msg, field, value)
    assert getattr(msg, field) == expected


@pytest.mark.parametrize(
    "field, value",
    [
        ("source_id", b"ab"),
        ("source_id", None),
        ("source_id", 5),
        ("source_id", "\ud800"),  # a lone surrogate has no UTF-8 encoding
        ("protocol", b"serial"),
        ("timestamp", "1.0"),
        ("timestamp", None),
        ("payload_size", -1),
        ("payload_size", 2**32),
        ("payload_size", 1.5),
        ("payload_size", 1.0),
        ("payload", bytearray(b"ab")),
        ("payload", memoryview(b"ab")),
        ("payload", "ab"),
        ("payload", None),
    ],
)
def test_refused_values_raise_type_error_and_change_nothing(msg, field, value):
    msg.source_id, msg.protocol, msg.timestamp, msg.payload = "keep", "keep", 2.0, b"keep"
    before = msg.to_dict()
    with pytest.raises(TypeError):
        setattr(msg, field, value)
    assert msg.to_dict() == before


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        SensorMessage("id")


def test_record_survives_ring_round_trip_unchanged(buf):
    m = SensorMessage()
    m.source_id, m.protocol, m.timestamp = "sid", "proto", 1234.5678
    m.payload = bytes(range(200))
    m.payload_size = 300  # beyond the data written, within the field
    assert buf.push(m)
    (out,) = buf.drain()
    for name in ("source_id", "protocol", "timestamp", "payload_size", "payload"):
        assert getattr(out, name) == getattr(m, name)


def test_module_doc_and_attributes():
    assert _velto_core.__doc__ == "Velto C++ core - High-performance hardware ingestion"
    for name in ("SensorMessage", "SensorBuffer", "VeltoRuntime", "version", "benchmark_buffer"):
        assert hasattr(_velto_core, name)
