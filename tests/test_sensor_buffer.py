import pytest

from _velto_core import SensorBuffer, SensorMessage

from conftest import make_message

CAPACITY = 16383


def test_new_buffer_is_empty(buf):
    assert buf.size() == 0
    assert buf.empty() is True
    assert buf.drain() == []
    assert buf.stats() == {"size": 0, "total_pushed": 0, "total_dropped": 0}


class IntLike:
    def __index__(self):
        return 10


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((1,), {}), ((10,), {}), ((100000,), {}), ((), {"capacity": 10}),
     ((0,), {}), ((2**64 - 1,), {}), ((IntLike(),), {})],
)
def test_every_capacity_holds_16383_records(args, kwargs):
    b = SensorBuffer(*args, **kwargs)
    m = SensorMessage()
    assert all(b.push(m) for _ in range(CAPACITY))
    assert b.push(m) is False
    assert (b.size(), b.total_pushed(), b.total_dropped()) == (CAPACITY, CAPACITY + 1, 1)


@pytest.mark.parametrize("capacity", [-1, 2**64, 1.5, 10.0, "10", None])
def test_refused_capacity_raises_type_error(capacity):
    with pytest.raises(TypeError):
        SensorBuffer(capacity)


@pytest.mark.parametrize("value", [None, "msg", b"x" * 624, 1])
def test_push_refuses_non_messages(buf, value):
    with pytest.raises(TypeError):
        buf.push(value)
    assert buf.stats() == {"size": 0, "total_pushed": 0, "total_dropped": 0}


def test_push_accepts_subclass_and_leaves_message_unchanged(buf):
    class Sub(SensorMessage):
        pass

    m = Sub()
    m.source_id = "sub"
    assert buf.push(m) is True
    assert m.source_id == "sub"
    assert buf.drain()[0].source_id == "sub"


def test_full_ring_drops_newest(buf):
    for i in range(CAPACITY + 5):
        buf.push(make_message(seq=i))
    drained = buf.drain()
    assert [m.timestamp for m in drained] == [float(i) for i in range(CAPACITY)]
    assert buf.empty()
    # Draining changes neither counter.
    assert (buf.total_pushed(), buf.total_dropped()) == (CAPACITY + 5, 5)


def test_wrap_around_keeps_push_order(buf):
    seq = 0
    for _ in range(3):
        for _ in range(10000):
            assert buf.push(make_message(seq=seq))
            seq += 1
        drained = buf.drain()
        assert [int.from_bytes(m.payload, "little") for m in drained] == list(range(seq - 10000, seq))
    assert buf.stats() == {"size": 0, "total_pushed": 30000, "total_dropped": 0}


def test_stats_keys_in_order_and_counts(buf):
    for i in range(3):
        buf.push(make_message(seq=i))
    stats = buf.stats()
    assert list(stats) == ["size", "total_pushed", "total_dropped"]
    assert stats == {"size": 3, "total_pushed": 3, "total_dropped": 0}
    assert buf.empty() is False


def test_drained_messages_are_independent(buf):
    sender = make_message("origin")
    buf.push(sender)
    buf.push(sender)
    a, b = buf.drain()
    a.source_id = "changed"
    a.payload = b"new"
    assert b.source_id == "origin" and sender.source_id == "origin"
    assert b.payload == sender.payload
    assert a is not b


def test_records_of_a_dropped_batch_are_reused_without_touching_live_ones(buf):
    # Dead records' memory goes to the next drain; records still referenced must keep theirs.
    for seq in range(CAPACITY):
        buf.push(make_message("first", seq))
    first = buf.drain()
    kept = first[::1000]
    del first
    for seq in range(CAPACITY):
        buf.push(make_message("second", seq + CAPACITY))
    second = buf.drain()
    assert [(m.source_id, m.timestamp) for m in kept] == [
        ("first", float(seq)) for seq in range(0, CAPACITY, 1000)]
    assert [m.timestamp for m in second] == [float(seq + CAPACITY) for seq in range(CAPACITY)]
    assert all(m.source_id == "second" and m.payload == int(m.timestamp).to_bytes(8, "little")
               for m in second)
    assert len({id(m) for m in second} | {id(m) for m in kept}) == CAPACITY + len(kept)
    # A record made by Python from reused memory starts from the all-zero default.
    del second
    fresh = [SensorMessage() for _ in range(100)]
    assert all(m.to_dict() == SensorMessage().to_dict() and m.payload_size == 0 for m in fresh)
    assert fresh[0].to_dict()["source_id"] == "" and fresh[0].timestamp == 0.0


def test_counters_are_methods(buf):
    assert callable(buf.total_pushed) and callable(buf.total_dropped)
    assert not isinstance(buf.total_pushed, int)
