"""A simulated usbmux daemon: ListDevices, ReadPairRecord, ReadBUID and Connect over the
daemon's own framing, on a Unix socket or a loopback TCP port, with knobs for the faults a
real daemon (or a broken one) shows."""

from __future__ import annotations

import dataclasses
import os
import plistlib
import socket
import struct
import threading
from typing import Callable

from tests.phone.wire import read_exact

HEADER = struct.Struct("<IIII")
MUX_VERSION = 1
MUX_PLIST = 8

# Result numbers of usbmuxd's replies.
RESULT_OK = 0
RESULT_BADDEV = 2
RESULT_CONNREFUSED = 3

ABSENT = object()  # a knob value: leave the key out of the reply

Service = Callable[[socket.socket], None]


@dataclasses.dataclass
class SimDevice:
    """One attached phone as the daemon reports it; `services` maps phone ports to handlers
    that take over the caller's stream once Connect is accepted."""

    device_id: int
    udid: str
    connection: str = "USB"
    services: dict[int, Service] = dataclasses.field(default_factory=dict)
    extra_properties: dict = dataclasses.field(default_factory=dict)

    def properties(self) -> dict:
        props = {
            "ConnectionSpeed": 480000000,
            "ConnectionType": self.connection,
            "DeviceID": self.device_id,
            "LocationID": 0,
            "ProductID": 0x12A8,
            "SerialNumber": self.udid,
            "USBSerialNumber": self.udid.replace("-", ""),
        }
        props.update(self.extra_properties)
        return props


@dataclasses.dataclass
class MuxKnobs:
    """Faults the daemon can be told to show. Each applies to every reply until changed."""

    connect_result: object = None  # None: the daemon decides; an int or ABSENT: Connect's "Number"
    close_mid_reply: bool = False  # send the header and half the body, then close
    header_length: int | None = None  # total length written in reply headers
    binary: bool = False  # replies as binary property lists
    reply_version: int = MUX_VERSION
    reply_type: int = MUX_PLIST
    reply_tag: int | None = None  # None echoes the request's tag
    silent: bool = False  # read requests, never answer
    raw_body: bytes | None = None  # sent instead of the property list
    replies: dict[str, dict] = dataclasses.field(default_factory=dict)  # MessageType -> reply


@dataclasses.dataclass
class Request:
    length: int
    version: int
    message_type: int
    tag: int
    body: dict
    raw: bytes


class MuxDaemon:
    """Serves on a Unix socket at `socket_path`, or on 127.0.0.1 with `tcp_port` (0: any)."""

    def __init__(self, socket_path: str | None = None, tcp_port: int | None = None, *,
                 devices: list[SimDevice] | None = None, pair_records: dict | None = None,
                 buid: str | None = "9F1C33C1-4E3B-4B8A-9A7D-0D3C5C8E21AB"):
        if (socket_path is None) == (tcp_port is None):
            raise ValueError("give exactly one of socket_path and tcp_port")
        self.devices = list(devices or [])
        self.pair_records = dict(pair_records or {})
        self.buid = buid
        self.knobs = MuxKnobs()
        self.requests: list[Request] = []
        self._socket_path = socket_path
        if socket_path is not None:
            if os.path.exists(socket_path):
                os.unlink(socket_path)
            self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._listener.bind(socket_path)
            self.address = "UNIX:" + socket_path
        else:
            self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self._listener.bind(("127.0.0.1", tcp_port))
            self.address = "127.0.0.1:%d" % self._listener.getsockname()[1]
        self._listener.listen(16)
        self._conns: set[socket.socket] = set()
        self._lock = threading.Lock()
        self._stopped = threading.Event()
        self._thread = threading.Thread(target=self._accept_loop, name="mux-daemon", daemon=True)

    # -- lifecycle ------------------------------------------------------------------------
    def start(self) -> "MuxDaemon":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stopped.set()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(5)
        if self._socket_path and os.path.exists(self._socket_path):
            os.unlink(self._socket_path)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def device(self, udid: str) -> SimDevice:
        return next(d for d in self.devices if d.udid == udid)

    # -- serving --------------------------------------------------------------------------
    def _accept_loop(self) -> None:
        while not self._stopped.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._conns.add(conn)
            threading.Thread(target=self._serve, args=(conn,), name="mux-client", daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        handed_off = False
        try:
            while True:
                request = self._read_request(conn)
                if request is None:
                    return
                self.requests.append(request)
                if self.knobs.silent:
                    continue
                reply, service = self._answer(request.body)
                if not self._send_reply(conn, request.tag, reply):
                    return
                if service is not None:
                    handed_off = True
                    with self._lock:
                        self._conns.discard(conn)
                    service(conn)
                    return
        except OSError:
            pass
        finally:
            if not handed_off:
                with self._lock:
                    self._conns.discard(conn)
            try:
                conn.close()
            except OSError:
                pass


    def _read_request(self, conn: socket.socket) -> Request | None:
        head = read_exact(conn, HEADER.size)
        if head is None:
            return None
        length, version, mtype, tag = HEADER.unpack(head)
        body = read_exact(conn, length - HEADER.size)
        if body is None:
            return None
        return Request(length, version, mtype, tag, plistlib.loads(body), body)

    def _answer(self, msg: dict) -> tuple[dict, Service | None]:
        kind = msg.get("MessageType")
        if kind in self.knobs.replies:
            return self.knobs.replies[kind], None
        if kind == "ListDevices":
            return {"DeviceList": [{"DeviceID": d.device_id, "MessageType": "Attached",
                                    "Properties": d.properties()} for d in self.devices]}, None
        if kind == "ReadBUID":
            return ({"BUID": self.buid} if self.buid is not None else {"Number": 2}), None
        if kind == "ReadPairRecord":
            record = self.pair_records.get(msg.get("PairRecordID"))
            if record is None:
                return {"MessageType": "Result", "Number": RESULT_BADDEV}, None
            return {"PairRecordData": plistlib.dumps(record)}, None
        if kind == "Connect":
            return self._connect(msg)
        return {"MessageType": "Result", "Number": 1}, None

    def _connect(self, msg: dict) -> tuple[dict, Service | None]:
        wire = msg.get("PortNumber", 0)
        port = ((wire >> 8) | (wire << 8)) & 0xFFFF  # the client sends network byte order
        device = next((d for d in self.devices if d.device_id == msg.get("DeviceID")), None)
        service = device.services.get(port) if device else None
        if self.knobs.connect_result is not None:
            number = self.knobs.connect_result
            reply = {"MessageType": "Result"}
            if number is not ABSENT:
                reply["Number"] = number
            return reply, (service if number == RESULT_OK else None)
        if device is None:
            return {"MessageType": "Result", "Number": RESULT_BADDEV}, None
        if service is None:
            return {"MessageType": "Result", "Number": RESULT_CONNREFUSED}, None
        return {"MessageType": "Result", "Number": RESULT_OK}, service

    def _send_reply(self, conn: socket.socket, tag: int, reply: dict) -> bool:
        k = self.knobs
        if k.raw_body is not None:
            body = k.raw_body
        else:
            body = plistlib.dumps(reply, fmt=plistlib.FMT_BINARY if k.binary else plistlib.FMT_XML)
        length = k.header_length if k.header_length is not None else HEADER.size + len(body)
        head = HEADER.pack(length, k.reply_version, k.reply_type,
                           tag if k.reply_tag is None else k.reply_tag)
        if k.close_mid_reply:
            conn.sendall(head + body[: len(body) // 2])
            conn.shutdown(socket.SHUT_RDWR)
            return False
        conn.sendall(head + body)
        return True
