"""The device link: usbmux daemon, lockdown, AFC and pairing."""

_PIECE = 256 * 1024  # the most asked of one recv, so memory follows what has arrived


def recv_exact(sock, n):
    """Read exactly n bytes from sock (a socket or a TLS stream), or raise ConnectionError.

    The count comes from peers' headers, so nothing is allocated ahead of the bytes
    themselves: a header that announces 4 GiB costs only what actually arrives.
    """
    if n < 0:
        raise ValueError(f"cannot read a negative number of bytes ({n})")
    pieces = []
    got = 0
    while got < n:
        piece = sock.recv(min(n - got, _PIECE))
        if not piece:
            raise ConnectionError(
                f"The connection closed after {got} of {n} expected bytes."
            )
        pieces.append(piece)
        got += len(piece)
    if len(pieces) == 1:
        return bytes(pieces[0])
    return b"".join(pieces)
