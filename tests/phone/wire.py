"""What every simulated service needs of its stream."""


def read_exact(stream, n: int) -> bytes | None:
    """Exactly n bytes from a socket or TLS stream, or None when the peer hangs up first."""
    data = bytearray()
    while len(data) < n:
        piece = stream.recv(min(n - len(data), 1 << 20))
        if not piece:
            return None
        data += piece
    return bytes(data)
