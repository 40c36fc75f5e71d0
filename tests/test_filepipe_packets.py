"""The AFC packet layer of filepipe: constants, FilepipeError, _path and _call, against a
scripted peer on a socket pair."""

import os
import pathlib
import socket
import struct
import subprocess
import sys
import threading

import pytest

import quillmarsh.ios
from quillmarsh.ios import filepipe
from quillmarsh.ios.filepipe import FilepipeError, Filepipe
from tests.capped import child_environment

MAGIC = b"CFA6LPAA"
HEADER = struct.Struct("<8sQQQQ")


class Wire:
    """The phone's end of a socket pair: the test queues raw replies and reads raw requests."""

    def __init__(self):
        self.client, self.peer = socket.socketpair()
        self.client.settimeout(5)

    def reply(self, op, body=b"", *, magic=MAGIC, whole=None, header_length=None, packet=0):
        whole = HEADER.size + len(body) if whole is None else whole
        header_length = whole if header_length is None else header_length
        self.peer.sendall(HEADER.pack(magic, whole, header_length, packet, op) + body)

    def reply_from_thread(self, op, body):
        """For a reply bigger than the socket buffer; join the thread after the call."""
        t = threading.Thread(target=self.reply, args=(op, body))
        t.start()
        return t

    def status(self, status, body_length=8):
        self.reply(filepipe.OP_STATUS, struct.pack("<Q", status)[:body_length])

    def sent(self):
        """Every byte the client has sent so far."""
        self.peer.setblocking(False)
        data = b""
        try:
            while piece := self.peer.recv(65536):
                data += piece
        except BlockingIOError:
            pass
        self.peer.setblocking(True)
        return data

    def requests(self):
        """The client's requests so far, as (header fields, header data)."""
        data, out = self.sent(), []
        while data:
            fields = HEADER.unpack_from(data)
            out.append((fields, data[HEADER.size:fields[1]]))
            data = data[fields[1]:]
        return out

    def unread(self):
        """What the client left unread in the stream."""
        self.client.setblocking(False)
        try:
            return self.client.recv(65536)
        except BlockingIOError:
            return b""
        finally:
            self.client.settimeout(5)

    def close(self):
        self.client.close()
        self.peer.close()


@pytest.fixture
def wire():
    w = Wire()
    yield w
    w.close()


@pytest.fixture
def pipe(wire):
    return Filepipe(wire.client)


# -- the module's surface ------------------------------------------------------------------

def test_constants():
    assert filepipe.MAGIC == MAGIC
    assert isinstance(filepipe.HEADER, struct.Struct)
    assert (filepipe.HEADER.format, filepipe.HEADER.size) == ("<8sQQQQ", 40)
    assert {name: getattr(filepipe, name) for name in (
        "OP_STATUS", "OP_DATA", "OP_READ_DIR", "OP_GET_FILE_INFO", "OP_FILE_OPEN",
        "OP_FILE_OPEN_RESULT", "OP_FILE_READ", "OP_FILE_CLOSE", "OP_REMOVE_PATH_AND_CONTENTS",
        "MODE_READ_ONLY", "STATUS_NOT_FOUND", "READ_CHUNK")} == {
        "OP_STATUS": 1, "OP_DATA": 2, "OP_READ_DIR": 3, "OP_GET_FILE_INFO": 10, "OP_FILE_OPEN": 13,
        "OP_FILE_OPEN_RESULT": 14, "OP_FILE_READ": 15, "OP_FILE_CLOSE": 20,
        "OP_REMOVE_PATH_AND_CONTENTS": 34, "MODE_READ_ONLY": 1, "STATUS_NOT_FOUND": 8,
        "READ_CHUNK": 4194304}
    assert filepipe.recv_exact is quillmarsh.ios.recv_exact


@pytest.mark.parametrize("obj, doc", [
    (filepipe, "Reading files off the iPhone through its AFC file service, plus removing a folder"
               " for the\nleftover clean-up.\n"),
    (Filepipe.read_into, "Copy a file to dest (a local path) chunk by chunk, so a video of several GB"
                         " never sits in memory.\n\ndest is opened afresh, so a retry after a dropped"
                         " link starts the copy over."),
    (Filepipe.remove_tree, "Delete a file or a folder and everything in it."),
    (FilepipeError, "The phone answered, but refused the request (for example: file not found)."),
])
def test_documentation_texts(obj, doc):
    assert obj.__doc__ == doc


def test_import_needs_recv_exact_from_the_package():
    code = ("import quillmarsh.ios as p; del p.recv_exact\n"
            "try:\n    import quillmarsh.ios.filepipe\nexcept ImportError:\n    print('refused')")
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True,
                         env=child_environment())
    assert out.stdout == "refused\n"


@pytest.mark.parametrize("args, message, path, not_found", [
    ((8, "/DCIM/100APPLE"), "AFC status 8 for /DCIM/100APPLE", "/DCIM/100APPLE", True),
    ((8,), "AFC status 8 for request", "", True),
    ((7, ""), "AFC status 7 for request", "", False),
    ((10, "/a b/é"), "AFC status 10 for /a b/é", "/a b/é", False),
])
def test_filepipe_error(args, message, path, not_found):
    e = FilepipeError(*args)
    assert isinstance(e, Exception) and FilepipeError.__bases__ == (Exception,)
    assert (str(e), e.args, e.status, e.path, e.not_found) == (message, (message,), args[0], path, not_found)
    assert str(FilepipeError(status=args[0], path=path)) == message
    with pytest.raises(AttributeError):
        e.not_found = not not_found


@pytest.mark.parametrize("path, encoded", [
    ("", b"\0"),
    ("/DCIM/100APPLE/IMG_0001.HEIC", b"/DCIM/100APPLE/IMG_0001.HEIC\0"),
    ("/Fotos/Überfahrt 日本.jpg", "/Fotos/Überfahrt 日本.jpg".encode() + b"\0"),
    ("no/leading slash/../x", b"no/leading slash/../x\0"),
])
def test_path_encoding(path, encoded):
    assert Filepipe._path(path) == encoded
    assert Filepipe(None)._path(path=path) == encoded


# -- requests ------------------------------------------------------------------------------

def test_request_layout_and_packet_counter(wire, pipe):
    assert (pipe.sock, pipe.packet) == (wire.client, 0)
    wire.status(8)
    with pytest.raises(FilepipeError):
        pipe._call(filepipe.OP_GET_FILE_INFO, b"/x\0", "/x")
    wire.status(0)
    pipe._call(5)
    wire.status(0)
    pipe._call(filepipe.OP_FILE_CLOSE, struct.pack("<Q", 5))
    assert pipe.packet == 3
    sent = wire.sent()
    assert sent[:43] == MAGIC + struct.pack("<QQQQ", 43, 43, 0, 10) + b"/x\0"
    assert sent[43:83] == MAGIC + struct.pack("<QQQQ", 40, 40, 1, 5)
    assert sent[83:] == b"CFA6LPAA" + struct.pack("<QQQQQ", 48, 48, 2, 20, 5)


def test_unencodable_path_sends_nothing(wire, pipe):
    with pytest.raises(UnicodeEncodeError):
        pipe.listdir("/bad\udc80name")
    with pytest.raises(ValueError):
        Filepipe._path("\ud800")
    assert (pipe.packet, wire.sent()) == (0, b"")


PATH_CALLS = {
    "listdir": lambda pipe, path, dest: pipe.listdir(path),
    "stat": lambda pipe, path, dest: pipe.stat(path),
    "exists": lambda pipe, path, dest: pipe.exists(path),
    "is_dir": lambda pipe, path, dest: pipe.is_dir(path),
    "read": lambda pipe, path, dest: pipe.read(path=path),
    "read_into": lambda pipe, path, dest: pipe.read_into(path, dest),
    "remove_tree": lambda pipe, path, dest: pipe.remove_tree(path),
    "_path": lambda pipe, path, dest: Filepipe._path(path),
}


@pytest.mark.parametrize("call", PATH_CALLS.values(), ids=PATH_CALLS.keys())
@pytest.mark.parametrize("path, error, text", [
    ("/DCIM/\udc80.JPG", UnicodeEncodeError, None),
    (b"/DCIM", TypeError, "path must be str, not bytes"),
    (pathlib.PurePosixPath("/DCIM"), TypeError, "path must be str, not PurePosixPath"),
    (None, TypeError, "path must be str, not NoneType"),
])
def test_phone_paths_are_checked_before_anything_is_sent(wire, pipe, tmp_path, call, path, error, text):
    with pytest.raises(error) as e:
        call(pipe, path, tmp_path / "copy")
    assert text is None or str(e.value) == text
    assert (pipe.packet, wire.sent(), os.listdir(tmp_path)) == (0, b"", [])


@pytest.mark.parametrize("call, error, text", [
    # A descriptor is no path: the copy would write to, and close, whatever it stands for.
    (lambda pipe, folder: pipe.read_into("/f", 0), TypeError, "dest must be str, bytes or os.PathLike, not int"),
    (lambda pipe, folder: pipe.read_into("/f", dest=None), TypeError,
     "dest must be str, bytes or os.PathLike, not NoneType"),
    # The system would take the NUL for the end of a shorter name.
    (lambda pipe, folder: pipe.read_into("/f", str(folder / "a\0b")), ValueError, "embedded null byte"),
    pytest.param(lambda pipe, folder: pipe.read_into("/f", str(folder / "\ud800")), UnicodeEncodeError, None,
                 marks=pytest.mark.skipif(sys.platform == "win32", reason="Windows names files in UTF-16")),
    (lambda pipe, folder: pipe._call(filepipe.OP_READ_DIR, b"/\0", b"/"), TypeError, "path must be str, not bytes"),
])
def test_other_arguments_are_checked_before_anything_is_sent(wire, pipe, tmp_path, call, error, text):
    with pytest.raises(error) as e:
        call(pipe, tmp_path)
    assert text is None or str(e.value) == text
    assert (pipe.packet, wire.sent(), os.listdir(tmp_path)) == (0, b"", [])


def test_failed_send_leaves_the_counter(wire, pipe):
    wire.peer.close()
    with pytest.raises(OSError):
        pipe._call(filepipe.OP_READ_DIR, b"/\0")
    assert pipe.packet == 0


def test_reply_is_read_with_two_exact_reads(wire, pipe, monkeypatch):
    counts = []

    def counting(sock, n):
        counts.append(n)
        return quillmarsh.ios.recv_exact(sock, n)

    monkeypatch.setattr(filepipe, "recv_exact", counting)
    t = wire.reply_from_thread(filepipe.OP_DATA, b"x" * 300_000)
    assert pipe._call(filepipe.OP_FILE_READ, b"\0" * 16) == (2, b"x" * 300_000)
    t.join(10)
    assert counts == [40, 300_000]


# -- replies -------------------------------------------------------------------------------

@pytest.mark.parametrize("reply, expected", [
    (dict(op=2), (2, b"")),
    (dict(op=14, body=struct.pack("<Q", 9)), (14, struct.pack("<Q", 9))),
    (dict(op=2, body=b"payload", header_length=0, packet=0), (2, b"payload")),
    (dict(op=2, body=b"payload", header_length=2**64 - 1, packet=2**64 - 1), (2, b"payload")),
    (dict(op=2**64 - 1, body=b"\0"), (2**64 - 1, b"\0")),
    (dict(op=1, body=struct.pack("<Q", 0)), (1, struct.pack("<Q", 0))),
    (dict(op=1, body=struct.pack("<Q", 0) + b"more"), (1, struct.pack("<Q", 0) + b"more")),
])
def test_accepted_replies(wire, pipe, reply, expected):
    wire.reply(**reply)
    assert pipe._call(filepipe.OP_READ_DIR, b"/\0") == expected
    assert wire.unread() == b""


@pytest.mark.parametrize("status, path, message, not_found", [
    (8, "", "AFC status 8 for request", True),
    (8, "/DCIM", "AFC status 8 for /DCIM", True),
    (7, "/DCIM", "AFC status 7 for /DCIM", False),
    (2**64 - 1, "/x", f"AFC status {2**64 - 1} for /x", False),
])
def test_refusal_keeps_the_stream_in_step(wire, pipe, status, path, message, not_found):
    wire.reply(filepipe.OP_STATUS, struct.pack("<Q", status) + b"trailing")
    wire.reply(filepipe.OP_DATA, b"next")
    with pytest.raises(FilepipeError) as caught:
        pipe._call(filepipe.OP_READ_DIR, b"/\0", path)
    assert (str(caught.value), caught.value.status, caught.value.path, caught.value.not_found) == (
        message, status, path, not_found)
    assert pipe._call(filepipe.OP_READ_DIR, b"/\0") == (2, b"next")


@pytest.mark.parametrize("head", [
    HEADER.pack(b"CFA6LPAB", 48, 48, 0, 2),
    HEADER.pack(b"\0" * 8, 48, 48, 0, 2),
    HEADER.pack(MAGIC, 39, 39, 0, 2),  # shorter than its own header
    HEADER.pack(MAGIC, 0, 0, 0, 1),
    HEADER.pack(MAGIC, 2**64 - 1, 40, 0, 2),  # a body no answer of the service comes near
    HEADER.pack(MAGIC, 40 + (64 << 20) + 1, 40, 0, 2),
])
def test_malformed_header_reads_nothing_more(wire, pipe, head):
    wire.peer.sendall(head + b"rest of it")
    with pytest.raises(ConnectionError, match=r"^Unexpected reply from the iPhone's file service\.$"):
        pipe._call(filepipe.OP_READ_DIR, b"/\0")
    assert wire.unread() == b"rest of it"
    assert pipe.packet == 1


def test_largest_believed_body_is_read(wire, pipe):
    body = bytes(range(256)) * (1 << 18)  # 64 MiB
    t = wire.reply_from_thread(filepipe.OP_DATA, body)
    try:
        op, got = pipe._call(filepipe.OP_FILE_READ, b"\0" * 16)
    finally:
        t.join(30)
    assert (op, got == body) == (2, True)


@pytest.mark.parametrize("length", [0, 4, 7])
def test_short_status_is_an_unpacking_error(wire, pipe, length):
    wire.status(8, body_length=length)
    with pytest.raises(struct.error):
        pipe._call(filepipe.OP_READ_DIR, b"/\0")
    assert pipe.packet == 1


@pytest.mark.parametrize("sent", [b"", b"CFA6LP", HEADER.pack(MAGIC, 100, 40, 0, 2) + b"only part"])
def test_stream_ending_mid_reply_passes_through(wire, pipe, sent):
    wire.peer.sendall(sent)
    wire.peer.shutdown(socket.SHUT_WR)
    with pytest.raises(ConnectionError, match="connection closed"):
        pipe._call(filepipe.OP_READ_DIR, b"/\0")


def test_time_out_passes_through(wire, pipe):
    wire.client.settimeout(0.05)
    wire.peer.sendall(MAGIC)
    with pytest.raises(TimeoutError):
        pipe._call(filepipe.OP_READ_DIR, b"/\0")
    assert pipe.packet == 1


def test_close_sends_nothing(wire, pipe):
    pipe.close()
    assert wire.peer.recv(10) == b""
    with pytest.raises(OSError):
        pipe.listdir("/")
