"""The simulated phone's lockdown service (port 62078): QueryType, GetValue, StartSession with a
switch to TLS that demands a client certificate of a pairing the phone trusts, StartService for
the services registered with it (plain or TLS), StopSession and Goodbye, over lockdown's framing
(a 4-byte big-endian length, then a property list). Further requests are registered like
services (`register_request`). Knobs make it show the faults a broken phone shows, or hold a
reply back until a test lets it go."""

from __future__ import annotations

import dataclasses
import itertools
import plistlib
import socket
import ssl
import struct
import threading
import uuid
import warnings
from typing import Callable

from tests.phone.pki import pki
from tests.phone.usbmux import SimDevice
from tests.phone.wire import read_exact

LOCKDOWN_PORT = 62078
LOCKDOWN_TYPE = "com.apple.mobile.lockdown"
FRAME = struct.Struct(">I")
FIRST_SERVICE_PORT = 49152  # phones hand out service ports from the dynamic range

Handler = Callable[[socket.socket], None]
# Answers one request on a connection: (connection, request) -> reply.
RequestHandler = Callable[["_Connection", dict], dict]


def default_values(device: SimDevice) -> dict:
    return {
        "BuildVersion": "21F90",
        "DeviceClass": "iPhone",
        "DeviceName": "Simulated iPhone",
        "HardwareModel": "D16AP",
        "ProductName": "iPhone OS",
        "ProductType": "iPhone14,2",
        "ProductVersion": "17.5.1",
        "SerialNumber": "F2LXK0Q1N6Y8",
        "UniqueDeviceID": device.udid,
    }


@dataclasses.dataclass
class LockdownKnobs:
    """Faults the phone can be told to show; each holds until changed."""

    errors: dict[str, str] = dataclasses.field(default_factory=dict)  # Request -> "Error" answered
    replies: dict[str, dict] = dataclasses.field(default_factory=dict)  # Request -> reply sent as is
    raw_reply: bytes | None = None  # sent verbatim, length included, instead of every reply
    hang_up: bool = False  # close the connection after the next reply
    silent: bool = False  # read requests, never answer
    binary: bool = False  # replies as binary property lists
    session_ssl: bool = True  # StartSession's EnableSessionSSL
    drop_in_handshake: bool = False  # take the client's hello, then close
    stall_in_handshake: bool = False  # take the client's hello, then answer nothing
    refuse_certificate: bool = False  # trust no client certificate at all
    tls_version: ssl.TLSVersion | None = None  # the only TLS version the phone speaks
    identity: tuple[str, str] | None = None  # certificate and key files shown instead of the device's
    hold: dict[str, "Hold"] = dataclasses.field(default_factory=dict)  # Request -> its reply held back


@dataclasses.dataclass
class Hold:
    """A reply held back, like the pause events of urllib3's dummyserver: `arrived` is set when
    the request is in, and the phone answers (what it would answer then) once `release` is set,
    or after `timeout` seconds so that a forgetful test cannot hang the phone."""

    arrived: threading.Event = dataclasses.field(default_factory=threading.Event)
    release: threading.Event = dataclasses.field(default_factory=threading.Event)
    timeout: float = 30.0


@dataclasses.dataclass
class Handshake:
    """What the phone saw of one successful TLS handshake."""

    version: str
    server_name: str | None
    client_subject: str  # the common name of the client's certificate


@dataclasses.dataclass
class _Service:
    handler: Handler
    tls: bool


class _Connection:
    """One bridged stream and what the phone knows about it."""

    def __init__(self, sock: socket.socket):
        self.stream = sock
        # A second descriptor of the same connection, only for ending it from outside: the
        # stream object itself may be half-way through becoming a TLS socket.
        self.watch = sock.dup()
        self.session_id: str | None = None
        # The trusted pairing its session started with; a scripted StartSession reply leaves it
        # to the phone's own.
        self.pairing: dict | None = None


class LockdownService:
    """Installs itself as `device.services[62078]`. `pairings` are the pairings the phone trusts
    (HostID, SystemBUID and the certificates), first the one it is made with."""

    def __init__(self, device: SimDevice, pairing: dict, values: dict | None = None):
        self.device = device
        self.pairing = pairing
        self.pairings: list[dict] = [pairing]
        self.values = dict(default_values(device) if values is None else values)
        self.domains: dict[str, dict] = {
            "com.apple.disk_usage": {"AmountDataAvailable": 51_539_607_552, "TotalDiskCapacity": 128_000_000_000},
        }
        self.knobs = LockdownKnobs()
        self.requests: list[dict] = []
        self.handshakes: list[Handshake] = []
        self._services: dict[str, _Service] = {}
        self._requests: dict[str, RequestHandler] = {
            "QueryType": lambda _conn, _request: {"Request": "QueryType", "Type": LOCKDOWN_TYPE},
            "GetValue": lambda _conn, request: self._get_value(request),
            "StartSession": self._start_session,
            "StopSession": self._stop_session,
            "StartService": self._start_service,
            "Goodbye": lambda _conn, _request: {"Request": "Goodbye", "Result": "Success"},
        }
        self._ports = itertools.count(FIRST_SERVICE_PORT)
        self._lock = threading.Lock()
        self._live: set[_Connection] = set()
        device.services[LOCKDOWN_PORT] = self._serve_lockdown

    def register_service(self, name: str, handler: Handler, tls: bool = False) -> None:
        """StartService(name) hands out a fresh port whose stream goes to `handler`, after a
        server-side TLS handshake when `tls`."""
        self._services[name] = _Service(handler, tls)

    def register_request(self, name: str, handler: RequestHandler) -> None:
        """Requests named `name` are answered by `handler(connection, request)`, replacing the
        phone's own answer to them."""
        self._requests[name] = handler

    def trust(self, pairing: dict) -> None:
        """From now on the phone also takes sessions of `pairing`, as after a Pair."""
        with self._lock:
            self.pairings.append(pairing)

    def close(self) -> None:
        """Ends every stream still open, so that no thread of the phone outlives it."""
        with self._lock:
            for conn in self._live:
                try:
                    conn.watch.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    # -- connections -------------------------------------------------------------------------
    def _run(self, sock: socket.socket, body: Callable[[_Connection], None]) -> None:
        conn = _Connection(sock)
        with self._lock:
            self._live.add(conn)
        try:
            body(conn)
        except (OSError, ValueError):
            pass  # the client went away or sent garbage: a phone just drops the connection
        finally:
            with self._lock:
                self._live.discard(conn)
            for s in (conn.stream, conn.watch):
                try:
                    s.close()
                except OSError:
                    pass

    def _serve_lockdown(self, sock: socket.socket) -> None:
        self._run(sock, self._lockdown_loop)

    def _lockdown_loop(self, conn: _Connection) -> None:
        while True:
            request = self._read(conn.stream)
            if request is None:
                return
            self.requests.append(request)
            if self.knobs.silent:
                continue
            name = request.get("Request") if isinstance(request, dict) else None
            if not isinstance(name, str):
                name = None
            held = self.knobs.hold.get(name)
            if held is not None:
                held.arrived.set()
                held.release.wait(held.timeout)
            reply = self._answer(conn, name, request)
            self._send(conn.stream, reply)
            if self.knobs.hang_up:
                return
            if name == "Goodbye":
                return
            if "Error" in reply:
                continue
            if name == "StartSession":
                conn.session_id = reply.get("SessionID")
                if reply.get("EnableSessionSSL"):
                    tls = self._server_tls(conn.stream, conn.pairing or self.pairing)
                    if tls is None:
                        return
                    conn.stream = tls
            elif name == "StopSession":
                conn.session_id = None
                if isinstance(conn.stream, ssl.SSLSocket):
                    # The client shuts TLS down and goes on in plain text.
                    conn.stream = conn.stream.unwrap()

    def _run_service(self, sock: socket.socket, service: _Service, pairing: dict) -> None:
        def body(conn: _Connection) -> None:
            if service.tls:
                tls = self._server_tls(conn.stream, pairing)
                if tls is None:
                    return
                conn.stream = tls
            service.handler(conn.stream)

        self._run(sock, body)

    # -- requests --------------------------------------------------------------------------------
    def _answer(self, conn: _Connection, name, request: dict) -> dict:
        k = self.knobs
        if name in k.errors:
            return {"Request": name, "Error": k.errors[name]}
        if name in k.replies:
            return k.replies[name]
        handler = self._requests.get(name)
        if handler is None:
            return {"Request": name, "Error": "InvalidRequest"}
        return handler(conn, request)

    def _start_session(self, conn: _Connection, request: dict) -> dict:
        with self._lock:
            pairing = next((p for p in reversed(self.pairings)
                            if request.get("HostID") == p.get("HostID")
                            and request.get("SystemBUID") == p.get("SystemBUID")), None)
        if pairing is None:
            return {"Request": "StartSession", "Error": "InvalidHostID"}
        conn.pairing = pairing
        return {"Request": "StartSession", "SessionID": str(uuid.uuid4()).upper(),
                "EnableSessionSSL": self.knobs.session_ssl}

    def _stop_session(self, conn: _Connection, request: dict) -> dict:
        if conn.session_id is None or request.get("SessionID") != conn.session_id:
            return {"Request": "StopSession", "Error": "InvalidSessionID"}
        return {"Request": "StopSession"}

    def _get_value(self, request: dict) -> dict:
        domain, key = request.get("Domain"), request.get("Key")
        values = self.values if domain is None else self.domains.get(domain, {})
        reply = {"Request": "GetValue"}
        if domain is not None:
            reply["Domain"] = domain
        if key is None:
            reply["Value"] = values
            return reply
        reply["Key"] = key
        if key not in values:
            reply["Error"] = "MissingValue"
        else:
            reply["Value"] = values[key]
        return reply

    def _start_service(self, conn: _Connection, request: dict) -> dict:
        name = request.get("Service")
        if conn.session_id is None:
            return {"Request": "StartService", "Error": "SessionInactive"}
        service = self._services.get(name)
        if service is None:
            return {"Request": "StartService", "Service": name, "Error": "InvalidService"}
        port = next(self._ports)
        pairing = conn.pairing or self.pairing
        self.device.services[port] = lambda sock: self._run_service(sock, service, pairing)
        return {"Request": "StartService", "Service": name, "Port": port,
                "EnableServiceSSL": service.tls}

    # -- framing and TLS -----------------------------------------------------------------------------

    def _read(self, stream):
        head = read_exact(stream, FRAME.size)
        if head is None:
            return None
        body = read_exact(stream, FRAME.unpack(head)[0])
        if body is None:
            return None
        return plistlib.loads(body)

    def _send(self, stream, reply: dict) -> None:
        if self.knobs.raw_reply is not None:
            stream.sendall(self.knobs.raw_reply)
            return
        body = plistlib.dumps(reply, fmt=plistlib.FMT_BINARY if self.knobs.binary else plistlib.FMT_XML)
        stream.sendall(FRAME.pack(len(body)) + body)

    def _server_context(self, seen: dict, pairing: dict) -> ssl.SSLContext:
        p, k = pki(), self.knobs
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*(k.identity or (p.device_cert_file, p.device_key_file)))
        # A phone accepts only the certificates of the pairing the session started with
        # (libimobiledevice presents the root itself, this library the host certificate).
        # Pairing certificates may have empty names, which OpenSSL's chain building takes for
        # self-issued: the phone compares them with its pairing instead, so both are trusted as
        # they are.
        ctx.verify_mode = ssl.CERT_REQUIRED
        if k.refuse_certificate:
            trusted = p.stranger_root
        else:
            trusted = pairing["RootCertificate"] + pairing["HostCertificate"]
            ctx.verify_flags |= ssl.VERIFY_X509_PARTIAL_CHAIN
        ctx.load_verify_locations(cadata=trusted.decode("ascii"))
        if k.tls_version is not None:
            if k.tls_version < ssl.TLSVersion.TLSv1_2:
                ctx.set_ciphers("ALL:@SECLEVEL=0")  # old versions need the old ciphers
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # an old phone is the point
                ctx.minimum_version = ctx.maximum_version = k.tls_version
        ctx.sni_callback = lambda _sock, name, _ctx: seen.__setitem__("server_name", name)
        return ctx

    def _server_tls(self, sock: socket.socket, pairing: dict) -> ssl.SSLSocket | None:
        """The server side of the handshake on `sock`, or None when a knob ends it."""
        k = self.knobs
        if k.drop_in_handshake or k.stall_in_handshake:
            # Take the client's whole hello record, so that it meets a plain end of stream
            # rather than a reset.
            head = read_exact(sock, 5)
            if head is not None:
                read_exact(sock, struct.unpack(">H", head[3:5])[0])
            if k.stall_in_handshake:
                while sock.recv(4096):
                    pass
            return None
        seen = {"server_name": None}
        tls = self._server_context(seen, pairing).wrap_socket(sock, server_side=True)
        subject = dict(item for rdn in tls.getpeercert()["subject"] for item in rdn)
        self.handshakes.append(Handshake(tls.version(), seen["server_name"], subject.get("commonName", "")))
        return tls
