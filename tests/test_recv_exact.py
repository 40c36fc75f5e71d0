import socket
import threading
import tracemalloc

import pytest

from quillmarsh.ios import recv_exact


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
        t.join()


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
