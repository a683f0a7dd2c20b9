import pytest

import _velto_core


@pytest.fixture
def msg() -> _velto_core.SensorMessage:
    return _velto_core.SensorMessage()


@pytest.fixture
def buf() -> _velto_core.SensorBuffer:
    return _velto_core.SensorBuffer()


def make_message(source_id: str = "src", seq: int = 0) -> _velto_core.SensorMessage:
    m = _velto_core.SensorMessage()
    m.source_id = source_id
    m.protocol = "mock"
    m.timestamp = float(seq)
    m.payload = seq.to_bytes(8, "little")
    return m
