"""filepipe's file operations against the simulated AFC service, on a plain stream and on TLS."""

import datetime
import errno
import os
import socket
import ssl
import struct
import threading
import time
import tracemalloc

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from quillmarsh.ios import filepipe
from quillmarsh.ios.filepipe import READ_CHUNK, Filepipe, FilepipeError
from tests.phone.afc import (OP_FILE_CLOSE, OP_FILE_OPEN, OP_FILE_READ, OP_GET_FILE_INFO, OP_READ_DIR,
                             OP_REMOVE_PATH_AND_CONTENTS, AfcService)

MiB = 1 << 20


@pytest.fixture(scope="module")
def tls_contexts(tmp_path_factory):
    """A server context with a throw-away certificate, and a client that checks nothing, as the
    phone's service streams are used."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "simulated phone")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1)).sign(key, hashes.SHA256()))
    folder = tmp_path_factory.mktemp("tls")
    (folder / "cert.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (folder / "key.pem").write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                                       serialization.PrivateFormat.PKCS8,
                                                       serialization.NoEncryption()))
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(folder / "cert.pem", folder / "key.pem")
    client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client.check_hostname = False
    client.verify_mode = ssl.CERT_NONE
    return server, client


@pytest.fixture(params=["plain", "tls"])
def connect(request, tls_contexts):
    """connect(service) gives a client stream that `service` answers from a thread."""
    threads, streams = [], []

    def connect_to(service):
        client, server = socket.socketpair()
        for s in (client, server):
            s.settimeout(10)
        if request.param == "tls":
            server_ctx, client_ctx = tls_contexts

            def serve():
                try:
                    stream = server_ctx.wrap_socket(server, server_side=True)
                except OSError:
                    server.close()
                    return
                service.serve(stream)
        else:
            def serve():
                service.serve(server)
        t = threading.Thread(target=serve, daemon=True)
        t.start()
        if request.param == "tls":
            client = tls_contexts[1].wrap_socket(client)
        threads.append(t)
        streams.append(client)
        return client

    yield connect_to
    for s in streams:
        s.close()
    for t in threads:
        t.join(10)
        assert not t.is_alive()


def write(path, data=b""):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return data


@pytest.fixture
def service(tmp_path):
    root = tmp_path / "phone"
    write(root / "DCIM" / "100APPLE" / "IMG_0001.JPG", b"\xff\xd8jpeg\xff\xd9")
    write(root / "DCIM" / "100APPLE" / "IMG_0002.MOV", b"mov" * 1000)
    write(root / "DCIM" / "100APPLE" / "empty.bin")
    (root / "DCIM" / "101APPLE").mkdir()
    write(root / "PhotoData" / "Photos.sqlite", b"SQLite format 3\0")
    return AfcService(str(root))


@pytest.fixture
def root(service):
    import pathlib
    return pathlib.Path(service.root)


@pytest.fixture
def pipe(service, connect):
    p = Filepipe(connect(service))
    yield p
    p.close()


def released_handles(service, timeout=5.0):
    """The handles still open once the phone's side of a dropped link has wound up: the client
    meets the drop before the phone's thread has closed the link's files."""
    deadline = time.monotonic() + timeout
    while service.open_handles and time.monotonic() < deadline:
        time.sleep(0.01)
    return service.open_handles


def ops(service):
    return [r.op for r in service.requests]


# -- listing and information ---------------------------------------------------------------

def test_listdir(pipe):
    assert sorted(pipe.listdir("/")) == ["DCIM", "PhotoData"]
    assert sorted(pipe.listdir(path="/DCIM/100APPLE")) == ["IMG_0001.JPG", "IMG_0002.MOV", "empty.bin"]
    assert pipe.listdir("/DCIM/101APPLE") == []


@pytest.mark.parametrize("body, names", [
    (b".\0..\0", []),
    (b"", []),
    (b"b\0a\0b\0.\0c\0..\0", ["b", "a", "b", "c"]),  # the phone's order, duplicates kept
    (b"a\0\0\0b", ["a", "b"]),
    (b"IMG_\xff01.JPG\0caf\xc3\xa9\0\xe2\x82\0", ["IMG_\ufffd01.JPG", "café", "\ufffd"]),
    (b"...\0. \0", ["...", ". "]),
])
def test_listdir_answers(service, pipe, body, names):
    service.knobs.bodies[OP_READ_DIR] = body
    assert pipe.listdir("/DCIM") == names


@pytest.mark.parametrize("call", ["listdir", "stat", "is_dir", "read", "remove_tree"])
def test_missing_path_is_not_found(service, pipe, call):
    with pytest.raises(FilepipeError) as caught:
        getattr(pipe, call)("/DCIM/102APPLE")
    assert (caught.value.status, caught.value.not_found, caught.value.path) == (8, True, "/DCIM/102APPLE")
    assert str(caught.value) == "AFC status 8 for /DCIM/102APPLE"
    assert len(service.requests) == 1


def test_stat_of_file_and_folder(pipe):
    info = pipe.stat("/DCIM/100APPLE/IMG_0002.MOV")
    assert info["st_ifmt"] == "S_IFREG" and info["st_size"] == "3000"
    assert all(isinstance(k, str) and isinstance(v, str) for k, v in info.items())
    assert {"st_blocks", "st_nlink", "st_mtime", "st_birthtime"} <= info.keys()
    assert pipe.stat("/DCIM")["st_ifmt"] == "S_IFDIR"


@pytest.mark.parametrize("body, info", [
    (b"st_ifmt\0S_IFDIR\0", {"st_ifmt": "S_IFDIR"}),
    (b"a\0\0\0b\0", {"a": "", "": "b"}),  # an empty piece keeps its place in the pairing
    (b"st_size\x0012\0st_ifmt", {"st_size": "12"}),  # the odd last piece is dropped
    (b"k\x001\0k\x002\0", {"k": "2"}),
    (b"", {}),
    (b"na\xffme\0v\xc0\0", {"na\ufffdme": "v\ufffd"}),
])
def test_stat_answers(service, pipe, body, info):
    service.knobs.bodies[OP_GET_FILE_INFO] = body
    assert pipe.stat("/x") == info


@pytest.mark.parametrize("path, body, answer", [
    ("/DCIM", None, True),
    ("/DCIM/100APPLE/IMG_0001.JPG", None, False),
    ("/x", b"st_size\x001\0", False),
    ("/x", b"st_ifmt\0S_IFDIR ", False),
    ("/x", b"st_ifmt\0S_IFLNK\0LinkTarget\0/DCIM\0", False),
])
def test_is_dir(service, pipe, path, body, answer):
    if body is not None:
        service.knobs.bodies[OP_GET_FILE_INFO] = body
    assert pipe.is_dir(path) is answer


def test_exists(service, pipe):
    assert pipe.exists("/DCIM") is True
    assert pipe.exists("/DCIM/100APPLE/empty.bin") is True
    assert pipe.exists("/DCIM/nothing") is False
    assert ops(service) == [OP_GET_FILE_INFO] * 3
    service.knobs.refuse[OP_GET_FILE_INFO] = 10
    with pytest.raises(FilepipeError) as caught:
        pipe.exists("/DCIM")
    assert (caught.value.status, caught.value.not_found) == (10, False)


# -- reading -------------------------------------------------------------------------------

@pytest.mark.parametrize("call", ["read", "read_into"])
@pytest.mark.parametrize("size, reads", [(0, 1), (1, 2), (READ_CHUNK, 2), (READ_CHUNK + 1, 3),
                                         (10 * MiB, 4)])
def test_read_sizes(service, root, pipe, tmp_path, call, size, reads):
    data = write(root / "f.bin", os.urandom(size))
    service.next_handle = 2**40 + 3
    if call == "read":
        assert pipe.read("/f.bin") == data
    else:
        assert pipe.read_into("/f.bin", tmp_path / "copy") is None
        assert (tmp_path / "copy").read_bytes() == data
    assert ops(service) == [OP_FILE_OPEN] + [OP_FILE_READ] * reads + [OP_FILE_CLOSE]
    assert [r.packet for r in service.requests] == list(range(reads + 2))
    assert {r.handle for r in service.requests[1:]} == {2**40 + 3}
    assert all(struct.unpack("<QQ", r.data)[1] == READ_CHUNK for r in service.requests[1:-1])
    assert service.requests[0].data == struct.pack("<Q", 1) + b"/f.bin\0"
    assert service.open_handles == []


@pytest.mark.parametrize("piece", [1, 1000, READ_CHUNK - 1, READ_CHUNK + 12345])
def test_reads_answered_in_other_sizes(service, root, pipe, tmp_path, piece):
    data = write(root / "f.bin", os.urandom(READ_CHUNK + 5000 if piece > 1 else 3000))
    service.knobs.read_piece = piece
    assert pipe.read("/f.bin") == data
    pipe.read_into("/f.bin", tmp_path / "copy")
    assert (tmp_path / "copy").read_bytes() == data
    assert service.open_handles == []


def test_read_into_copies_and_replaces(service, root, pipe, tmp_path):
    data = write(root / "DCIM" / "v.MOV", os.urandom(READ_CHUNK * 2 + 777))
    dest = tmp_path / "v.MOV"
    dest.write_bytes(b"old content that is longer than nothing" * 100000)
    assert pipe.read_into("/DCIM/v.MOV", str(dest)) is None
    assert dest.read_bytes() == data
    pipe.read_into(path="/DCIM/100APPLE/empty.bin", dest=dest)
    assert dest.read_bytes() == b""
    pipe.read_into("/DCIM/v.MOV", os.fsencode(dest))
    assert dest.read_bytes() == data
    assert service.open_handles == []


def test_local_file_is_closed_before_the_phone_file(service, root, pipe, tmp_path):
    data = write(root / "f.bin", os.urandom(20000))
    dest = tmp_path / "copy"
    seen = []
    answer = service._answer

    def watching(stream, request, mine):
        if request.op == OP_FILE_CLOSE:
            seen.append(dest.read_bytes())
        answer(stream, request, mine)

    service._answer = watching
    service.knobs.read_piece = 1000  # small pieces sit in a write buffer until the file is closed
    pipe.read_into("/f.bin", dest)
    assert seen == [data]


@pytest.mark.parametrize("call", ["read", "read_into"])
def test_refused_open_touches_nothing(service, pipe, tmp_path, call):
    dest = tmp_path / "existing"
    dest.write_bytes(b"keep me")
    args = ("/DCIM/100APPLE/none.JPG", dest) if call == "read_into" else ("/DCIM/100APPLE/none.JPG",)
    with pytest.raises(FilepipeError) as caught:
        getattr(pipe, call)(*args)
    assert caught.value.not_found
    assert ops(service) == [OP_FILE_OPEN]
    assert dest.read_bytes() == b"keep me"
    with pytest.raises(FilepipeError) as caught:
        pipe.read_into("/DCIM", tmp_path / "new")
    assert caught.value.status == 9  # a folder cannot be opened
    assert not (tmp_path / "new").exists()


@pytest.mark.parametrize("knob", ["refuse_read_after", "drop_read_after"])
def test_failure_in_the_middle_of_a_copy(service, root, pipe, tmp_path, knob):
    data = write(root / "f.bin", os.urandom(3 * READ_CHUNK + 10))
    setattr(service.knobs, knob, 2)
    dest = tmp_path / "copy"
    dest.write_bytes(b"x" * (5 * READ_CHUNK))
    with pytest.raises(OSError if knob == "drop_read_after" else FilepipeError):
        pipe.read_into("/f.bin", dest)
    got = dest.read_bytes()
    if knob == "refuse_read_after":
        # the third read is refused: the close still goes out and is answered
        assert got == data[: 2 * READ_CHUNK]
        assert ops(service) == [OP_FILE_OPEN] + [OP_FILE_READ] * 3 + [OP_FILE_CLOSE]
    else:
        # the link drops half-way through the third answer: what arrived of it is on disk,
        # and the close can no longer reach the phone
        assert data.startswith(got) and 2 * READ_CHUNK <= len(got) < 3 * READ_CHUNK
        assert ops(service) == [OP_FILE_OPEN] + [OP_FILE_READ] * 3
    assert released_handles(service) == []


def test_refused_read(service, pipe):
    service.knobs.refuse_read_after = 0
    with pytest.raises(FilepipeError) as caught:
        pipe.read("/DCIM/100APPLE/IMG_0002.MOV")
    assert (caught.value.status, caught.value.path) == (4, "/DCIM/100APPLE/IMG_0002.MOV")
    assert ops(service) == [OP_FILE_OPEN, OP_FILE_READ, OP_FILE_CLOSE]
    assert pipe.listdir("/DCIM/101APPLE") == []  # still in step


def test_dropped_link_still_tries_the_close(service, root, pipe):
    write(root / "f.bin", os.urandom(3 * READ_CHUNK))
    service.knobs.drop_read_after = 1
    with pytest.raises(OSError) as caught:
        pipe.read("/f.bin")
    # The failed close is what is reported, the dropped read its context.
    assert isinstance(caught.value.__context__, ConnectionError)
    assert "closed after" in str(caught.value.__context__)
    assert pipe.packet == 3


@pytest.mark.parametrize("call", ["read", "read_into"])
def test_refused_close_is_the_failure_reported(service, root, pipe, tmp_path, call):
    data = write(root / "f.bin", os.urandom(1000))
    service.knobs.refuse[OP_FILE_CLOSE] = 7
    dest = tmp_path / "copy"
    with pytest.raises(FilepipeError) as caught:
        pipe.read("/f.bin") if call == "read" else pipe.read_into("/f.bin", dest)
    assert (caught.value.status, caught.value.path, caught.value.__context__) == (7, "/f.bin", None)
    if call == "read_into":
        assert dest.read_bytes() == data
    # a refused read on its way survives as the close's context
    service.knobs.refuse[OP_FILE_READ] = 4
    with pytest.raises(FilepipeError) as caught:
        pipe.read("/f.bin") if call == "read" else pipe.read_into("/f.bin", dest)
    assert caught.value.status == 7
    assert isinstance(caught.value.__context__, FilepipeError) and caught.value.__context__.status == 4
    if call == "read_into":
        assert dest.read_bytes() == b""


def test_local_file_errors_come_after_the_close(service, pipe, tmp_path):
    with pytest.raises(FileNotFoundError):
        pipe.read_into("/DCIM/100APPLE/IMG_0002.MOV", tmp_path / "no such folder" / "x")
    assert ops(service) == [OP_FILE_OPEN, OP_FILE_CLOSE]
    with pytest.raises(OSError):
        pipe.read_into("/DCIM/100APPLE/IMG_0002.MOV", tmp_path)
    assert service.open_handles == []


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs a device that is always full")
@pytest.mark.parametrize("size, refuse_second", [
    (3000, False),  # sits in the write buffer until the local file is closed: that close fails
    (2 * READ_CHUNK, False),  # goes straight to the disk: its first write fails
    (2 * READ_CHUNK, True),  # and the piece already asked for is refused: that changes nothing
])
def test_full_disk(service, root, pipe, size, refuse_second):
    write(root / "f.bin", os.urandom(size))
    if refuse_second:
        service.knobs.refuse_read_after = 1
    with pytest.raises(OSError) as caught:
        pipe.read_into("/f.bin", "/dev/full")
    assert caught.value.errno == errno.ENOSPC and caught.value.__context__ is None
    assert ops(service) == [OP_FILE_OPEN, OP_FILE_READ, OP_FILE_READ, OP_FILE_CLOSE]
    assert service.open_handles == []
    assert pipe.listdir("/DCIM/101APPLE") == []  # the stream is still in step


def test_success_status_where_data_is_due(service, pipe, tmp_path):
    # In place of file bytes a success status is the end of the file, never data.
    service.knobs.ok_status_for = {OP_FILE_READ}
    assert pipe.read("/DCIM/100APPLE/IMG_0002.MOV") == b""
    pipe.read_into("/DCIM/100APPLE/IMG_0002.MOV", tmp_path / "copy")
    assert (tmp_path / "copy").read_bytes() == b""
    assert ops(service) == [OP_FILE_OPEN, OP_FILE_READ, OP_FILE_CLOSE] * 2
    assert service.open_handles == []
    # In place of a handle it is no answer at all: there is nothing to close.
    service.requests.clear()
    service.knobs.ok_status_for = {OP_FILE_OPEN}
    with pytest.raises(ConnectionError, match="^Unexpected reply from the iPhone's file service.$"):
        pipe.read_into("/DCIM/100APPLE/IMG_0002.MOV", tmp_path / "new")
    assert ops(service) == [OP_FILE_OPEN]
    assert not (tmp_path / "new").exists()


def test_open_answer_without_a_handle(service, pipe, tmp_path):
    service.knobs.bodies[OP_FILE_OPEN] = b"\1\0\0"
    with pytest.raises(struct.error):
        pipe.read_into("/DCIM/100APPLE/IMG_0002.MOV", tmp_path / "new")
    assert ops(service) == [OP_FILE_OPEN]
    assert not (tmp_path / "new").exists()


def test_open_answer_of_any_operation_gives_the_handle(service, pipe):
    # the open's answer is taken from its first 8 bytes whatever its operation code says
    service.knobs.bodies[OP_FILE_OPEN] = struct.pack("<Q", 77) + b"ignored"
    # the service opened nothing under that handle: the reads are refused, the close still goes out
    with pytest.raises(FilepipeError):
        pipe.read("/DCIM/100APPLE/IMG_0002.MOV")
    assert {r.handle for r in service.requests[1:]} == {77}
    assert ops(service) == [OP_FILE_OPEN, OP_FILE_READ, OP_FILE_CLOSE]


def test_read_into_holds_one_piece_at_a_time(service, root, pipe, tmp_path):
    write(root / "big.bin", os.urandom(8 * READ_CHUNK))
    tracemalloc.start()
    try:
        pipe.read_into("/big.bin", tmp_path / "copy")
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # the service thread's own piece is traced as well
    assert peak < 2 * READ_CHUNK
    assert os.path.getsize(tmp_path / "copy") == 8 * READ_CHUNK


# -- faults of the reply -------------------------------------------------------------------

@pytest.mark.parametrize("knob, value, error", [
    ("bad_magic", True, ConnectionError),
    ("short_status", True, struct.error),
])
def test_malformed_replies(service, pipe, tmp_path, knob, value, error):
    setattr(service.knobs, knob, value)
    with pytest.raises(error):
        pipe.listdir("/DCIM/none")
    with pytest.raises(error):
        pipe.read_into("/DCIM/none", tmp_path / "copy")
    assert not (tmp_path / "copy").exists()


# -- removing ------------------------------------------------------------------------------

def test_remove_tree(service, root, pipe):
    assert pipe.remove_tree("/DCIM/100APPLE/IMG_0001.JPG") is None
    assert not (root / "DCIM" / "100APPLE" / "IMG_0001.JPG").exists()
    pipe.remove_tree(path="/DCIM")
    assert not (root / "DCIM").exists()
    assert sorted(pipe.listdir("/")) == ["PhotoData"]
    assert [(r.op, r.data) for r in service.requests[:2]] == [
        (OP_REMOVE_PATH_AND_CONTENTS, b"/DCIM/100APPLE/IMG_0001.JPG\0"),
        (OP_REMOVE_PATH_AND_CONTENTS, b"/DCIM\0")]


# -- the stream ----------------------------------------------------------------------------

def test_close_ends_the_stream(service, connect):
    p = Filepipe(connect(service))
    assert p.listdir("/DCIM/101APPLE") == []
    p.close()
    with pytest.raises(OSError):
        p.listdir("/")
    assert ops(service) == [OP_READ_DIR]


def test_two_pipes_one_service(service, connect):
    a, b = Filepipe(connect(service)), Filepipe(connect(service))
    try:
        assert a.read("/PhotoData/Photos.sqlite") == b.read("/PhotoData/Photos.sqlite")
        assert (a.packet, b.packet) == (4, 4)
    finally:
        a.close()
        b.close()
