"""filepipe's read_into against the raw throughput of the same socket path.

A server process (so that it does not compete with the reader for the interpreter's lock)
serves a 1 GiB file on loopback TCP (the way the usbmux daemon is reached on Windows) in two
ways: through the simulated phone's AFC service, copied by Filepipe.read_into, and as the bare
bytes, sent from the file the same way, read by a plain reader (recv_into one reused buffer,
each piece written at once) that writes them to disk. Each copy runs in a fresh reader process,
which also reports how far its peak memory rose during the copy. Rounds alternate which copy
goes first; the best of each is compared. Targets: read_into at least 0.8 of raw; peak memory
up by about 2 x READ_CHUNK at most.
"""

import multiprocessing
import os
import pathlib
import shutil
import socket
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))

from bench.measure import growth_during  # noqa: E402
from quillmarsh.ios.filepipe import READ_CHUNK, Filepipe  # noqa: E402
from tests.phone.afc import AfcService  # noqa: E402

SIZE = 1 << 30
ROUNDS = 5
MiB = 1 << 20


# -- the server process --------------------------------------------------------------------

def serve(root: str, ready) -> None:
    listener = socket.create_server(("127.0.0.1", 0))
    ready.send(listener.getsockname())
    service = AfcService(root)
    source = os.path.join(root, "video.MOV")
    while True:
        conn, _ = listener.accept()
        # The service answers with a small header behind the previous big body: Nagle's wait
        # for that body's acknowledgement would hold the header back.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        mode = conn.recv(1)
        if mode == b"A":
            service.serve(conn)
        elif mode == b"R":
            # sent from the file as the AFC service sends its reads
            with conn, open(source, "rb") as f:
                conn.sendfile(f)
        else:
            conn.close()
            return


# -- the reader processes ------------------------------------------------------------------

def connect(address, mode: bytes) -> socket.socket:
    sock = socket.create_connection(address, timeout=30)
    # A fixed receive buffer that holds a whole answer. Left to itself, Linux sizes it by what
    # arrived in the last round trip, which an exchange of requests and answers keeps small:
    # the service could then send no further ahead than that while the reader writes to disk.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, READ_CHUNK)
    sock.sendall(mode)
    return sock


def copy_afc(address, dest: str, result) -> None:
    pipe = Filepipe(connect(address, b"A"))
    result.send(growth_during(lambda: pipe.read_into("/video.MOV", dest)))
    pipe.close()


def copy_raw(address, dest: str, result) -> None:
    sock = connect(address, b"R")
    view = memoryview(bytearray(READ_CHUNK))

    def copy():
        with open(dest, "wb") as f:
            while n := sock.recv_into(view):
                f.write(view[:n])

    result.send(growth_during(copy))
    sock.close()


def run(ctx, target, address, dest: str) -> tuple[float, int]:
    mine, theirs = ctx.Pipe()
    p = ctx.Process(target=target, args=(address, dest, theirs))
    p.start()
    seconds, growth = mine.recv()
    p.join()
    if os.path.getsize(dest) != SIZE:
        sys.exit(f"{target.__name__} copied {os.path.getsize(dest)} of {SIZE} bytes")
    os.remove(dest)
    return seconds, growth


def main() -> None:
    ctx = multiprocessing.get_context("spawn")
    work = tempfile.mkdtemp(prefix="bench_filepipe_")
    server = None
    try:
        root = os.path.join(work, "phone")
        os.mkdir(root)
        block = os.urandom(READ_CHUNK)
        with open(os.path.join(root, "video.MOV"), "wb") as f:
            for _ in range(SIZE // READ_CHUNK):
                f.write(block)
        mine, theirs = ctx.Pipe()
        server = ctx.Process(target=serve, args=(root, theirs), daemon=True)
        server.start()
        address = mine.recv()
        dest = os.path.join(work, "copy")

        # This machine's memory and page cache get faster once touched: one round of each,
        # unmeasured, first.
        run(ctx, copy_raw, address, dest)
        run(ctx, copy_afc, address, dest)
        raw, afc, growths = [], [], []
        for i in range(ROUNDS):
            for target in (copy_raw, copy_afc) if i % 2 == 0 else (copy_afc, copy_raw):
                seconds, growth = run(ctx, target, address, dest)
                (raw if target is copy_raw else afc).append(SIZE / seconds / MiB)
                if target is copy_afc:
                    growths.append(growth)

        print(f"raw socket to disk:  {', '.join(f'{r:.0f}' for r in raw)} MiB/s (best {max(raw):.0f})")
        print(f"read_into (AFC):     {', '.join(f'{a:.0f}' for a in afc)} MiB/s (best {max(afc):.0f})")
        print(f"ratio read_into/raw: {max(afc) / max(raw):.2f} (target >= 0.8)")
        print(f"peak memory of the reader during a 1 GiB read_into: +{max(growths) / MiB:.1f} MiB"
              f" = {max(growths) / READ_CHUNK:.2f} x READ_CHUNK (target: about 2 at most)")
    finally:
        if server is not None:
            try:
                connect(address, b"").close()  # no mode: stop
            except (OSError, NameError):
                pass
            server.join(10)
            if server.is_alive():
                server.terminate()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
