import socket
import threading
import tracemalloc

import pytest

import quillmarsh.ios
from quillmarsh.ios import filepipe, lockdown, portbridge, recv_exact


class Trickle:
    """A stream that hands out its bytes a few at a time, then ends."""

    def __init__(self, data: bytes, piece: int = 3):
        self.data, self.piece = data, piece

    def recv(self, n):
        out, self.data = self.data[: min(n, self.piece)], self.data[min(n, self.piece):]
        return out


def test_reassembles_small_segments_and_reads_consecutively():
    a, b = socket.socketpair()
    with a, b:
        def send():
            for i in range(0, 200, 7):
                b.sendall(bytes(range(i, min(i + 7, 200))))
        t = threading.Thread(target=send)
        t.start()
        assert recv_exact(a, 150) == bytes(range(150))
        assert recv_exact(a, 0) == b""
        assert recv_exact(a, 50) == bytes(range(150, 200))
        t.join(10)


def test_early_end_is_a_connection_error():
    with pytest.raises(ConnectionError, match="closed after 5 of 9"):
        recv_exact(Trickle(b"12345"), 9)


def test_negative_count_is_refused():
    with pytest.raises(ValueError):
        recv_exact(Trickle(b"abc"), -1)


def test_huge_announced_count_costs_only_what_arrives():
    tracemalloc.start()
    try:
        with pytest.raises(ConnectionError):
            recv_exact(Trickle(b"x" * 1000, piece=100), 4 << 30)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20


# -- the modules' reads through a stand-in recv_exact ----------------------------------------

def through_portbridge(request):
    request.getfixturevalue("mux")
    return [d.device_id for d in portbridge.list_devices()] == [7]


def through_lockdown(request):
    request.getfixturevalue("phone")
    [device] = portbridge.list_devices()
    client = lockdown.Lockdown(device)
    try:
        return client.get_value(key="DeviceName") == "Simulated iPhone"
    finally:
        client.close()


def through_filepipe(request):
    a, b = socket.socketpair()
    with a, b:
        b.sendall(filepipe.HEADER.pack(filepipe.MAGIC, 44, 44, 0, filepipe.OP_DATA) + b"body")
        return filepipe.Filepipe(a)._call(filepipe.OP_READ_DIR, b"/\0") == (filepipe.OP_DATA, b"body")


READS = pytest.mark.parametrize("module, call", [
    (portbridge, through_portbridge), (lockdown, through_lockdown), (filepipe, through_filepipe)])


def answering_as(kind):
    return lambda sock, n: kind(quillmarsh.ios.recv_exact(sock, n))


@READS
@pytest.mark.parametrize("kind", [bytearray, memoryview])
def test_a_stand_in_may_answer_with_any_bytes_like_object(request, monkeypatch, module, call, kind):
    monkeypatch.setattr(module, "recv_exact", answering_as(kind))
    assert call(request)


@READS
def test_a_stand_in_answer_that_is_not_bytes_like_is_a_type_error(request, monkeypatch, module, call):
    monkeypatch.setattr(module, "recv_exact", answering_as(list))
    with pytest.raises(TypeError, match=r"recv_exact answered with list, not a bytes-like object\.$"):
        call(request)
