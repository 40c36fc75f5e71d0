"""A simulated AFC file service (the phone's "com.apple.afc"), backed by a real folder tree.

It answers on any connected stream (a socket, or the server side of a TLS stream) the way a
phone does: read dir, file info, open, read, close and remove path and contents, each reply
echoing the request's packet number, refusals as status replies with the phone's codes.
`knobs` make it show the faults of a broken or unlucky phone.
"""

from __future__ import annotations

import dataclasses
import os
import posixpath
import shutil
import socket
import ssl
import stat
import struct
import threading

from tests.phone.wire import read_exact

MAGIC = b"CFA6LPAA"
HEADER = struct.Struct("<8sQQQQ")  # magic, whole length, header length, packet number, operation
U64 = struct.Struct("<Q")

OP_STATUS = 1
OP_DATA = 2
OP_READ_DIR = 3
OP_GET_FILE_INFO = 10
OP_FILE_OPEN = 13
OP_FILE_OPEN_RESULT = 14
OP_FILE_READ = 15
OP_FILE_CLOSE = 20
OP_REMOVE_PATH_AND_CONTENTS = 34

MODE_READ_ONLY = 1

# The phone's status codes.
STATUS_SUCCESS = 0
STATUS_READ_ERROR = 4
STATUS_INVALID_ARG = 7
STATUS_NOT_FOUND = 8
STATUS_IS_DIR = 9
STATUS_PERM_DENIED = 10
STATUS_NOT_SUPPORTED = 15

_FILE_TYPES = {stat.S_IFDIR: "S_IFDIR", stat.S_IFREG: "S_IFREG", stat.S_IFLNK: "S_IFLNK"}


@dataclasses.dataclass
class AfcKnobs:
    """Faults the service can be told to show. Each applies to every request until changed;
    the read counts are per open file."""

    bad_magic: bool = False  # replies start with another magic
    short_status: bool = False  # status replies carry 4 bytes where the status needs 8
    # op -> the status every such request is refused with
    refuse: dict[int, int] = dataclasses.field(default_factory=dict)
    refuse_read_after: int | None = None  # answer this many reads of a file, then refuse them
    drop_read_after: int | None = None  # answer this many reads, then cut the next answer and drop the link
    read_piece: int | None = None  # answer reads with this many bytes (or what is left), whatever was asked
    ok_status_for: set[int] = dataclasses.field(default_factory=set)  # ops answered by a bare success status
    # op -> a data body sent in place of the answer
    bodies: dict[int, bytes] = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class AfcRequest:
    op: int
    packet: int
    header_length: int
    data: bytes  # header data
    payload: bytes

    @property
    def path(self) -> str:
        """The phone path a request names (after the mode, for an open)."""
        raw = self.data[8:] if self.op == OP_FILE_OPEN else self.data
        return raw.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")

    @property
    def handle(self) -> int:
        return U64.unpack_from(self.data)[0]


@dataclasses.dataclass
class _OpenFile:
    file: object
    reads: int = 0


class _Span:
    """The next `length` bytes of an open file, sent without passing through this process where
    the stream allows (a plain socket), so that the service keeps up with a fast reader."""

    def __init__(self, file, length: int):
        self.file, self.length = file, length

    def __len__(self) -> int:
        return self.length

    def __bytes__(self) -> bytes:
        return self.file.read(self.length)

    def send(self, stream) -> None:
        if isinstance(stream, socket.socket) and not isinstance(stream, ssl.SSLSocket):
            stream.sendfile(self.file, self.file.tell(), self.length)
        else:
            stream.sendall(bytes(self))


class _Refusal(Exception):
    def __init__(self, status: int):
        super().__init__(status)
        self.status = status


class _Dropped(Exception):
    """The link was cut on purpose."""


class AfcService:
    """Serves the folder tree at `root` as the phone's media root ("/")."""

    def __init__(self, root: str):
        self.root = os.path.abspath(root)
        self.knobs = AfcKnobs()
        self.requests: list[AfcRequest] = []
        self.next_handle = 1
        self._files: dict[int, _OpenFile] = {}
        self._lock = threading.Lock()

    @property
    def open_handles(self) -> list[int]:
        """Handles opened and not yet closed, on every connection."""
        with self._lock:
            return sorted(self._files)

    # -- the stream ------------------------------------------------------------------------
    def serve(self, stream) -> None:
        """Answer requests on `stream` until the client goes away; the stream is closed after."""
        mine: list[int] = []
        try:
            while (request := self._read_request(stream)) is not None:
                self.requests.append(request)
                self._answer(stream, request, mine)
        except (_Dropped, OSError):
            pass
        finally:
            with self._lock:
                for handle in mine:
                    entry = self._files.pop(handle, None)
                    if entry is not None:
                        entry.file.close()
            try:
                stream.close()
            except OSError:
                pass


    def _read_request(self, stream) -> AfcRequest | None:
        head = read_exact(stream, HEADER.size)
        if head is None:
            return None
        magic, whole, header_length, packet, op = HEADER.unpack(head)
        if magic != MAGIC or not HEADER.size <= header_length <= whole:
            raise _Dropped()  # a phone drops a client that breaks the framing
        rest = read_exact(stream, whole - HEADER.size)
        if rest is None:
            return None
        split = header_length - HEADER.size
        return AfcRequest(op, packet, header_length, rest[:split], rest[split:])

    def _send(self, stream, packet: int, op: int, data: bytes = b"", payload=b"", cut: bool = False) -> None:
        """One reply; a payload is bytes, or a _Span of an open file sent straight from it."""
        magic = b"CFA6LPAX" if self.knobs.bad_magic else MAGIC
        header_length = HEADER.size + len(data)
        head = HEADER.pack(magic, header_length + len(payload), header_length, packet, op)
        if cut:
            stream.sendall(head + data + bytes(payload)[: len(payload) // 2])
            stream.shutdown(socket.SHUT_RDWR)
            raise _Dropped()
        stream.sendall(head + data)
        if isinstance(payload, _Span):
            if payload.length:
                payload.send(stream)
        elif payload:
            stream.sendall(payload)

    def _send_status(self, stream, packet: int, status: int) -> None:
        body = U64.pack(status)[:4] if self.knobs.short_status else U64.pack(status)
        self._send(stream, packet, OP_STATUS, body)

    # -- the operations --------------------------------------------------------------------
    def _answer(self, stream, request: AfcRequest, mine: list[int]) -> None:
        k = self.knobs
        if request.op in k.refuse:
            self._send_status(stream, request.packet, k.refuse[request.op])
        elif request.op in k.ok_status_for:
            self._send_status(stream, request.packet, STATUS_SUCCESS)
        elif request.op in k.bodies:
            self._send(stream, request.packet, OP_DATA, payload=k.bodies[request.op])
        else:
            try:
                op, data, payload, cut = self._perform(request, mine)
            except _Refusal as refusal:
                self._send_status(stream, request.packet, refusal.status)
                return
            if op == OP_STATUS:
                self._send_status(stream, request.packet, STATUS_SUCCESS)
            else:
                self._send(stream, request.packet, op, data, payload, cut)

    def _perform(self, request: AfcRequest, mine: list[int]) -> tuple[int, bytes, bytes, bool]:
        op = request.op
        if op == OP_READ_DIR:
            return OP_DATA, b"", self._listing(self._local(request.path)), False
        if op == OP_GET_FILE_INFO:
            return OP_DATA, b"", self._info(self._local(request.path)), False
        if op == OP_FILE_OPEN:
            return OP_FILE_OPEN_RESULT, U64.pack(self._open(request, mine)), b"", False
        if op == OP_FILE_READ:
            return self._read(request)
        if op == OP_FILE_CLOSE:
            with self._lock:
                entry = self._files.pop(request.handle, None)
            if entry is None:
                raise _Refusal(STATUS_INVALID_ARG)
            entry.file.close()
            return OP_STATUS, b"", b"", False
        if op == OP_REMOVE_PATH_AND_CONTENTS:
            self._remove(self._local(request.path))
            return OP_STATUS, b"", b"", False
        raise _Refusal(STATUS_NOT_SUPPORTED)

    def _local(self, phone_path: str) -> str:
        # Relative paths start at the media root, and ".." never leaves it.
        inside = posixpath.normpath("/" + phone_path).lstrip("/")
        return os.path.join(self.root, *[p for p in inside.split("/") if p])

    @staticmethod
    def _lstat(local: str) -> os.stat_result:
        try:
            return os.lstat(local)
        except FileNotFoundError:
            raise _Refusal(STATUS_NOT_FOUND) from None
        except NotADirectoryError:
            raise _Refusal(STATUS_NOT_FOUND) from None
        except PermissionError:
            raise _Refusal(STATUS_PERM_DENIED) from None

    def _listing(self, local: str) -> bytes:
        if not stat.S_ISDIR(self._lstat(local).st_mode):
            raise _Refusal(STATUS_INVALID_ARG)
        names = [b".", b".."] + os.listdir(os.fsencode(local))
        return b"".join(name + b"\0" for name in names)

    def _info(self, local: str) -> bytes:
        st = self._lstat(local)
        info = {
            "st_size": st.st_size,
            "st_blocks": getattr(st, "st_blocks", (st.st_size + 511) // 512),
            "st_nlink": st.st_nlink,
            "st_ifmt": _FILE_TYPES.get(stat.S_IFMT(st.st_mode), "S_IFREG"),
            "st_mtime": st.st_mtime_ns,
            "st_birthtime": getattr(st, "st_birthtime_ns", st.st_mtime_ns),
        }
        if stat.S_ISLNK(st.st_mode):
            info["LinkTarget"] = os.readlink(local)
        return b"".join(f"{key}\0{value}\0".encode("utf-8", "surrogateescape") for key, value in info.items())

    def _open(self, request: AfcRequest, mine: list[int]) -> int:
        if len(request.data) < 9 or U64.unpack_from(request.data)[0] != MODE_READ_ONLY:
            raise _Refusal(STATUS_INVALID_ARG)  # the simulated phone is read-only
        local = self._local(request.path)
        if stat.S_ISDIR(self._lstat(local).st_mode):
            raise _Refusal(STATUS_IS_DIR)
        try:
            f = open(local, "rb")
        except PermissionError:
            raise _Refusal(STATUS_PERM_DENIED) from None
        with self._lock:
            handle = self.next_handle
            self.next_handle += 1
            self._files[handle] = _OpenFile(f)
        mine.append(handle)
        return handle

    def _read(self, request: AfcRequest) -> tuple[int, bytes, bytes, bool]:
        if len(request.data) < 16:
            raise _Refusal(STATUS_INVALID_ARG)
        handle, count = struct.unpack_from("<QQ", request.data)
        with self._lock:
            entry = self._files.get(handle)
        if entry is None:
            raise _Refusal(STATUS_INVALID_ARG)
        k = self.knobs
        if k.refuse_read_after is not None and entry.reads >= k.refuse_read_after:
            raise _Refusal(STATUS_READ_ERROR)
        cut = k.drop_read_after is not None and entry.reads >= k.drop_read_after
        entry.reads += 1
        left = os.fstat(entry.file.fileno()).st_size - entry.file.tell()
        wanted = k.read_piece if k.read_piece is not None else count
        return OP_DATA, b"", _Span(entry.file, max(0, min(wanted, left))), cut

    def _remove(self, local: str) -> None:
        if local == self.root:
            raise _Refusal(STATUS_PERM_DENIED)  # the media root itself stays
        st = self._lstat(local)
        if stat.S_ISDIR(st.st_mode):
            shutil.rmtree(local)
        else:
            os.remove(local)


def install(phone, root: str, tls: bool = False) -> AfcService:
    """Gives a SimulatedPhone its file services over the tree at `root`: "com.apple.afc", and the
    crash-report pair, whose mover answers "ping" once the reports are in place and whose copier
    speaks AFC over the same tree. Returns the AFC service that answers both."""
    service = AfcService(root)

    def mover(stream) -> None:
        stream.sendall(b"ping")
        stream.close()

    phone.lockdown.register_service("com.apple.afc", service.serve, tls=tls)
    phone.lockdown.register_service("com.apple.crashreportmover", mover, tls=tls)
    phone.lockdown.register_service("com.apple.crashreportcopymobile", service.serve, tls=tls)
    return service
