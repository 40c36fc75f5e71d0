"""The lockdown client against the simulated phone: requests on the wire, replies, sessions,
services and closing, and every way a phone or a record can let it down."""

import os
import plistlib
import socket
import ssl
import struct
import time

import pytest

import quillmarsh.ios
from quillmarsh.ios import lockdown, portbridge
from tests.phone.pki import HOST_ID, SYSTEM_BUID, pki

HANDSHAKE_DOC = ("The session's switch to TLS failed: the phone refused the pairing record's certificate,"
                 " or dropped the\n    connection half-way through the handshake.")


@pytest.fixture
def device(phone):
    [d] = portbridge.list_devices()
    return d


@pytest.fixture
def ld(phone, device):
    client = lockdown.Lockdown(device, phone.pairing)
    yield client
    client.close()


def echo(stream):
    while data := stream.recv(65536):
        stream.sendall(data)


def open_fds():
    return set(os.listdir("/proc/self/fd"))


def settled(before, seconds=3.0):
    """Whether the process holds no more descriptors than `before` (the phone's threads close
    their ends of a connection a moment after the client does)."""
    deadline = time.monotonic() + seconds
    while len(open_fds()) > len(before):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def names(phone):
    return [r.get("Request") for r in phone.lockdown.requests]


# -- the module's surface ------------------------------------------------------------------

def test_module_surface():
    assert lockdown.__doc__ == (
        "The phone's lockdown service (port 62078).\n\n"
        "Messages are property lists behind a 4-byte big-endian length. A session is\n"
        "started with the HostID and SystemBUID from the pairing record, after which the\n"
        "connection usually switches to TLS using the host certificate from that record.\n")
    assert lockdown.Lockdown.__doc__ == (
        "record: the pairing record, needed for a session; without one only GetValue and Pair work.")
    assert lockdown.HandshakeFailed.__doc__ == HANDSHAKE_DOC
    assert lockdown.LOCKDOWN_PORT == 62078
    assert lockdown.recv_exact is quillmarsh.ios.recv_exact
    assert lockdown.portbridge is portbridge
    assert lockdown.LockdownError.__bases__ == (Exception,)
    assert lockdown.HandshakeFailed.__bases__ == (OSError,)


@pytest.mark.parametrize("make", [lambda: lockdown.LockdownError("UserDeniedPairing"),
                                  lambda: lockdown.LockdownError(code="UserDeniedPairing")])
def test_lockdown_error_carries_its_code(make):
    e = make()
    assert (e.code, str(e), e.args) == ("UserDeniedPairing", "UserDeniedPairing", ("UserDeniedPairing",))
    with pytest.raises(TypeError):
        lockdown.LockdownError()


def test_construction_connects_and_sends_nothing(phone, device):
    client = lockdown.Lockdown(device)
    try:
        assert (client.device, client.record, client.session_id) == (device, None, None)
        assert isinstance(client.sock, socket.socket) and client.sock.gettimeout() == 30.0
        connect = phone.daemon.requests[-1].body
        assert (connect["MessageType"], connect["PortNumber"]) == ("Connect", 32498)
        assert phone.lockdown.requests == []
    finally:
        client.close()


def test_construction_fails_as_connect_does(phone, device, tmp_path, monkeypatch):
    phone.daemon.knobs.connect_result = 3
    with pytest.raises(portbridge.MuxError, match=r"^The iPhone refused a connection to port 62078 \(code 3\)\.$"):
        lockdown.Lockdown(device)
    monkeypatch.setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:" + str(tmp_path / "absent.sock"))
    with pytest.raises(portbridge.ServiceMissing):
        lockdown.Lockdown(device=device, record=phone.pairing)


# -- requests and replies ---------------------------------------------------------------------

def test_request_frame_is_xml_with_sorted_keys_and_label(ld):
    ld.sock.close()
    ld.sock, peer = socket.socketpair()
    with peer:
        ld._send({"Request": "GetValue", "Key": "DeviceName", "Domain": "d"})
        (length,) = struct.unpack(">I", quillmarsh.ios.recv_exact(peer, 4))
        body = quillmarsh.ios.recv_exact(peer, length)
        ld._send(message={"Request": "Pair", "Label": "Other"})
        (length,) = struct.unpack(">I", quillmarsh.ios.recv_exact(peer, 4))
        relabelled = plistlib.loads(quillmarsh.ios.recv_exact(peer, length))
    assert body.startswith(b'<?xml version="1.0" encoding="UTF-8"?>')
    keys = [line.strip() for line in body.decode().splitlines() if "<key>" in line]
    assert keys == ["<key>Domain</key>", "<key>Key</key>", "<key>Label</key>", "<key>Request</key>"]
    assert plistlib.loads(body) == {"Domain": "d", "Key": "DeviceName", "Label": "Lumenhatch", "Request": "GetValue"}
    assert relabelled == {"Label": "Other", "Request": "Pair"}


def test_request_needs_a_dict(ld):
    with pytest.raises(TypeError):
        ld.request([("Request", "GetValue")])


@pytest.mark.parametrize("args, kwargs, sent", [
    ((), {}, {}),
    ((), {"key": "DevicePublicKey"}, {"Key": "DevicePublicKey"}),
    (("", ""), {}, {}),
    ((None,), {"key": ""}, {}),
    (("com.apple.disk_usage",), {}, {"Domain": "com.apple.disk_usage"}),
    (("com.apple.disk_usage", "TotalDiskCapacity"), {}, {"Domain": "com.apple.disk_usage", "Key": "TotalDiskCapacity"}),
])
def test_get_value_sends_only_what_is_given(phone, ld, args, kwargs, sent):
    phone.lockdown.knobs.replies["GetValue"] = {"Request": "GetValue", "Value": 1}
    assert ld.get_value(*args, **kwargs) == 1
    assert phone.lockdown.requests == [{"Label": "Lumenhatch", "Request": "GetValue", **sent}]


@pytest.mark.parametrize("binary", [False, True])
def test_get_value_reads_values_in_either_encoding(phone, ld, binary):
    phone.lockdown.knobs.binary = binary
    assert ld.get_value(key="ProductVersion") == "17.5.1"
    assert ld.get_value("com.apple.disk_usage", "TotalDiskCapacity") == 128_000_000_000
    assert ld.get_value() == phone.lockdown.values
    assert ld.request({"Request": "QueryType"}) == {"Request": "QueryType", "Type": "com.apple.mobile.lockdown"}


def test_reply_without_value_is_none_and_error_wins(phone, ld):
    phone.lockdown.knobs.replies["GetValue"] = {"Request": "GetValue"}
    assert ld.get_value(key="X") is None
    phone.lockdown.knobs.replies["GetValue"] = {"Error": "MissingValue", "Value": 5}
    with pytest.raises(lockdown.LockdownError) as e:
        ld.get_value(key="X")
    assert e.value.code == "MissingValue"
    # The connection stays usable after an error reply.
    del phone.lockdown.knobs.replies["GetValue"]
    assert ld.get_value(key="DeviceName") == "Simulated iPhone"


def test_recv_exact_is_looked_up_per_call(ld, monkeypatch):
    counts = []

    def counting(sock, n):
        counts.append(n)
        return quillmarsh.ios.recv_exact(sock, n)

    monkeypatch.setattr(lockdown, "recv_exact", counting)
    ld.get_value(key="DeviceName")
    assert counts[0] == 4 and len(counts) == 2


def frame(body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + body


@pytest.mark.parametrize("raw, hang_up, error", [
    (b"\0\0\0\0", False, ValueError),                              # a zero-length frame
    (frame(b"this is not a property list"), False, ValueError),
    (frame(b"bplist00" + b"\xff" * 40), False, ValueError),
    (frame(plistlib.dumps(["a", "list"])), False, ConnectionError),  # not a dictionary
    (b"\0\0\0\x40<?xml", True, ConnectionError),                   # announces more than arrives
    (b"\0\0\0\x40<?xml", False, TimeoutError),                     # ... and then nothing
    (b"\0\0", True, ConnectionError),                              # half a length
    (b"\xff\xff\xff\xff", True, ConnectionError),                  # 4 GiB announced
])
def test_broken_reply_frames(phone, device, raw, hang_up, error):
    before = open_fds()
    client = lockdown.Lockdown(device, phone.pairing)
    client.sock.settimeout(0.5)
    phone.lockdown.knobs.raw_reply, phone.lockdown.knobs.hang_up = raw, hang_up
    start = time.monotonic()
    with pytest.raises(error):
        client.get_value(key="DeviceName")
    assert time.monotonic() - start < 5
    client.close()
    assert client.sock.fileno() == -1
    assert settled(before)


# -- sessions ------------------------------------------------------------------------------------

@pytest.mark.parametrize("record, error", [
    (None, TypeError),
    ({"SystemBUID": SYSTEM_BUID}, KeyError),
    ({"HostID": HOST_ID}, KeyError),
])
def test_start_session_without_ids_sends_nothing(phone, device, record, error):
    client = lockdown.Lockdown(device, record)
    try:
        with pytest.raises(error):
            client.start_session()
        assert phone.lockdown.requests == []
    finally:
        client.close()


def test_plain_session(phone, ld):
    phone.lockdown.knobs.session_ssl = False
    plain = ld.sock
    ld.start_session()
    assert ld.sock is plain
    assert phone.lockdown.requests[0] == {"Label": "Lumenhatch", "Request": "StartSession",
                                          "HostID": HOST_ID, "SystemBUID": SYSTEM_BUID}
    assert ld.session_id and ld.get_value(key="DeviceName") == "Simulated iPhone"
    assert phone.lockdown.handshakes == []


def test_tls_session_on_the_same_connection(phone, ld):
    plain = ld.sock
    ld.start_session()
    assert ld.sock is not plain and ld.sock.fileno() == plain.fileno()
    assert ld.sock.gettimeout() == 30.0
    assert isinstance(ld.session_id, str) and ld.session_id
    assert ld.get_value(key="ProductType") == "iPhone14,2"
    assert ld.get_value(domain="com.apple.disk_usage")["TotalDiskCapacity"] == 128_000_000_000
    assert len(phone.lockdown.handshakes) == 1
    assert [r.body["MessageType"] for r in phone.daemon.requests].count("Connect") == 1
    session = ld.session_id
    ld.close()
    assert phone.lockdown.requests[-1] == {"Label": "Lumenhatch", "Request": "StopSession", "SessionID": session}
    assert ld.session_id == session and plain.fileno() == -1


def test_session_without_session_id_sends_no_stop(phone, ld):
    phone.lockdown.knobs.replies["StartSession"] = {"Request": "StartSession", "EnableSessionSSL": True}
    ld.start_session()
    assert ld.session_id is None and ld.get_value(key="DeviceName")
    ld.close()
    assert names(phone) == ["StartSession", "GetValue"]


def test_start_session_with_a_foreign_record(phone, ld):
    ld.record = dict(phone.pairing, HostID="00000000-0000-0000-0000-000000000000")
    with pytest.raises(lockdown.LockdownError) as e:
        ld.start_session()
    assert e.value.code == "InvalidHostID" and ld.session_id is None


@pytest.mark.parametrize("fault, record_change, kind, reason", [
    ("drop_in_handshake", {}, "SSLError", "unexpected eof"),
    ("stall_in_handshake", {}, "TimeoutError", "timed out"),
    ("refuse_certificate", {}, "SSLError", "alert"),
    (None, {"HostPrivateKey": pki().other_key}, "SSLError", "key values mismatch"),
    (None, {"HostCertificate": b"not a certificate"}, "SSLError", "no start line"),
    (None, {"HostPrivateKey": b""}, "SSLError", "HostPrivateKey could not be loaded"),
])
def test_failed_switch_is_handshake_failed(phone, device, fault, record_change, kind, reason):
    before = open_fds()
    client = lockdown.Lockdown(device, dict(phone.pairing, **record_change))
    client.sock.settimeout(1.0)
    if fault:
        setattr(phone.lockdown.knobs, fault, True)
    phone.lockdown.knobs.tls_version = ssl.TLSVersion.TLSv1_2  # refusals show in the handshake
    start = time.monotonic()
    with pytest.raises(lockdown.HandshakeFailed) as e:
        client.start_session()
    assert time.monotonic() - start < 5
    assert type(e.value.__cause__).__name__ == kind and isinstance(e.value.__cause__, OSError)
    assert str(e.value) == f"{kind}: {e.value.__cause__}"
    assert reason in str(e.value)
    assert client.session_id  # set before the switch
    client.close()
    client.close()
    assert settled(before)


def test_refusal_under_tls_13_shows_at_the_next_request(phone, ld):
    # TLS 1.3 ends the client's handshake before the phone has judged its certificate; the
    # phone's alert then meets the next read, or its hang-up the next write.
    phone.lockdown.knobs.refuse_certificate = True
    phone.lockdown.knobs.tls_version = ssl.TLSVersion.TLSv1_3
    ld.start_session()
    with pytest.raises((ssl.SSLError, BrokenPipeError, ConnectionResetError)) as e:
        ld.get_value(key="DeviceName")
    assert not isinstance(e.value, ssl.SSLError) or "alert" in str(e.value)


@pytest.mark.parametrize("error, wrapped", [
    (ValueError("bad PEM"), True), (ssl.SSLError(1, "tls says no"), True),
    (ConnectionResetError(104, "reset"), True), (RuntimeError("bug"), False), (KeyError("HostCertificate"), False),
])
def test_switch_errors_that_become_handshake_failed(ld, monkeypatch, error, wrapped):
    def failing(sock, record):
        raise error

    monkeypatch.setattr(lockdown, "tls_wrap", failing)
    with pytest.raises(Exception) as e:
        ld.start_session()
    if wrapped:
        assert type(e.value) is lockdown.HandshakeFailed and e.value.__cause__ is error
        assert str(e.value) == f"{type(error).__name__}: {error}"
    else:
        assert e.value is error


def test_record_without_host_key_propagates_and_close_is_prompt(phone, ld):
    ld.record = {k: v for k, v in phone.pairing.items() if k != "HostPrivateKey"}
    with pytest.raises(KeyError):
        ld.start_session()
    start = time.monotonic()
    ld.close()
    assert time.monotonic() - start < 10


# -- services -------------------------------------------------------------------------------------

@pytest.mark.parametrize("tls", [False, True])
def test_start_service(phone, ld, tls):
    phone.lockdown.register_service("com.apple.afc", echo, tls=tls)
    ld.start_session()
    stream = ld.start_service("com.apple.afc")
    with stream:
        assert isinstance(stream, socket.socket) != tls
        assert stream.gettimeout() == 30.0
        stream.sendall(b"ping")
        assert quillmarsh.ios.recv_exact(stream, 4) == b"ping"
        # The lockdown connection stays usable beside the service stream.
        assert ld.get_value(key="DeviceName") == "Simulated iPhone"
    assert len(phone.lockdown.handshakes) == 1 + tls
    assert phone.lockdown.requests[1] == {"Label": "Lumenhatch", "Request": "StartService", "Service": "com.apple.afc"}


def test_start_service_errors(phone, ld):
    ld.start_session()
    with pytest.raises(lockdown.LockdownError, match="^InvalidService$"):
        ld.start_service(name="com.apple.nothing")
    phone.lockdown.knobs.replies["StartService"] = {"Request": "StartService", "EnableServiceSSL": False}
    with pytest.raises(KeyError, match="Port"):
        ld.start_service("com.apple.afc")
    phone.lockdown.knobs.replies["StartService"] = {"Request": "StartService", "Port": 50000}
    with pytest.raises(portbridge.MuxError, match=r"port 50000 \(code 3\)"):
        ld.start_service("com.apple.afc")


@pytest.mark.parametrize("port", ["62078", 62078.0, True, -1, 65536, 2**64 - 1])
def test_start_service_reply_whose_port_is_no_port(phone, ld, port):
    ld.start_session()
    phone.lockdown.knobs.replies["StartService"] = {"Request": "StartService", "Port": port}
    daemon_requests = len(phone.daemon.requests)
    with pytest.raises(ConnectionError) as failure:
        ld.start_service("com.apple.afc")
    assert str(failure.value) == ("The phone's StartService reply names no port: its Port is not a whole number"
                                  " from 0 to 65535.")
    assert len(phone.daemon.requests) == daemon_requests  # no stream was asked for
    assert ld.get_value(key="DeviceName") == "Simulated iPhone"


def test_failed_service_switch_hands_out_nothing(phone, ld):
    phone.lockdown.register_service("com.apple.afc", echo, tls=True)
    ld.start_session()
    before = open_fds()
    phone.lockdown.knobs.refuse_certificate = True
    phone.lockdown.knobs.tls_version = ssl.TLSVersion.TLSv1_2
    with pytest.raises(ssl.SSLError, match="alert"):
        ld.start_service("com.apple.afc")
    assert settled(before)
    phone.lockdown.knobs.refuse_certificate = False
    with ld.start_service("com.apple.afc") as stream:
        stream.sendall(b"again")
        assert quillmarsh.ios.recv_exact(stream, 5) == b"again"


# -- callers' arguments ------------------------------------------------------------------------------

def pair_request(record):
    return {"Request": "Pair", "PairRecord": record}


def with_host_id(ld, host_id):
    ld.record = dict(ld.record, HostID=host_id)
    ld.start_session()


@pytest.mark.parametrize("call, error, text", [
    # texts that cannot be encoded
    (lambda ld, d, r: ld.get_value(domain="com.apple.\udc80"), UnicodeEncodeError, None),
    (lambda ld, d, r: ld.get_value(key="\ud800"), UnicodeEncodeError, None),
    (lambda ld, d, r: ld.start_service("com.apple.afc\udc80"), UnicodeEncodeError, None),
    (lambda ld, d, r: with_host_id(ld, "\udc80"), UnicodeEncodeError, None),
    # values of the wrong type
    (lambda ld, d, r: ld.get_value(1), TypeError, "domain must be str or None, not int"),
    (lambda ld, d, r: ld.get_value(key=b"DeviceName"), TypeError, "key must be str or None, not bytes"),
    (lambda ld, d, r: ld.start_service(None), TypeError, "name must be str, not NoneType"),
    (lambda ld, d, r: with_host_id(ld, b"H"), TypeError, 'record["HostID"] must be str, not bytes'),
    (lambda ld, d, r: lockdown.Lockdown(d, [r]), TypeError, "record must be a mapping or None, not list"),
    (lambda ld, d, r: lockdown.tls_wrap(ld.sock, [r]), TypeError, "record must be a mapping, not list"),
    (lambda ld, d, r: lockdown.tls_wrap(ld.sock, dict(r, HostPrivateKey=r["HostPrivateKey"].decode())), TypeError,
     'record["HostPrivateKey"] must be a bytes-like object, not str'),
    # calls that do not match: pybind11 would show every argument, the key included
    (lambda ld, d, r: lockdown.Lockdown(d, r, 30.0), TypeError,
     "Lockdown() takes at most 2 arguments (3 given)"),
    (lambda ld, d, r: lockdown.Lockdown(d, pairing=r), TypeError,
     "Lockdown() got an unexpected keyword argument 'pairing'"),
    (lambda ld, d, r: lockdown.Lockdown(record=r), TypeError, "Lockdown() missing required argument 'device'"),
    (lambda ld, d, r: ld.request(pair_request(r), 30.0), TypeError,
     "Lockdown.request() takes at most 1 argument (2 given)"),
    (lambda ld, d, r: ld.request(pair_request(r), message=pair_request(r)), TypeError,
     "Lockdown.request() got multiple values for argument 'message'"),
    (lambda ld, d, r: ld._send(request=pair_request(r)), TypeError,
     "Lockdown._send() got an unexpected keyword argument 'request'"),
    (lambda ld, d, r: lockdown.Lockdown.request(r, pair_request(r)), TypeError,
     "descriptor 'Lockdown.request' doesn't apply to a 'dict' object"),
    (lambda ld, d, r: lockdown.tls_wrap(ld.sock, r, r), TypeError,
     "tls_wrap() takes at most 2 arguments (3 given)"),
    (lambda ld, d, r: lockdown.tls_wrap(ld.sock, record=r, key=r["HostPrivateKey"]), TypeError,
     "tls_wrap() got an unexpected keyword argument 'key'"),
])
def test_callers_arguments_fail_before_anything_is_sent(phone, device, ld, call, error, text):
    key_line = phone.pairing["HostPrivateKey"].splitlines()[1].decode()
    connects = len(phone.daemon.requests)
    with pytest.raises(error) as e:
        call(ld, device, phone.pairing)
    assert key_line not in str(e.value)
    assert text is None or str(e.value) == text
    assert phone.lockdown.requests == [] and len(phone.daemon.requests) == connects


def test_a_udid_that_cannot_be_encoded_is_never_read(phone):
    client = lockdown.Lockdown(portbridge.Device(7, "\udc80", "USB"), phone.pairing)
    try:
        client.start_session()
        assert client.get_value(key="DeviceName") == "Simulated iPhone"
    finally:
        client.close()


# -- closing ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("fault", ["error", "silent", "gone"])
def test_close_swallows_a_failing_stop_session(phone, ld, fault):
    ld.start_session()
    ld.sock.settimeout(0.5)
    if fault == "error":
        phone.lockdown.knobs.errors["StopSession"] = "InvalidSessionID"
    elif fault == "silent":
        phone.lockdown.knobs.silent = True
    else:
        phone.lockdown.close()
    ld.close()
    assert ld.sock.fileno() == -1
    ld.close()


class FakeStream:
    def __init__(self, send_error=None, close_error=None):
        self.send_error, self.close_error, self.closed = send_error, close_error, 0

    def sendall(self, data):
        raise self.send_error

    def close(self):
        self.closed += 1
        if self.close_error:
            raise self.close_error


def test_close_never_raises_an_ordinary_error(ld):
    ld.sock.close()
    ld.session_id = "S"
    ld.sock = FakeStream(send_error=OSError(9, "bad"), close_error=OSError(9, "bad"))
    ld.close()
    assert ld.sock.closed == 1


@pytest.mark.parametrize("stream", [
    lambda: FakeStream(send_error=KeyboardInterrupt()),
    lambda: FakeStream(send_error=OSError(9, "bad"), close_error=KeyboardInterrupt()),
])
def test_close_propagates_an_interruption_after_closing(ld, stream):
    ld.sock.close()
    ld.session_id = "S"
    ld.sock = stream()
    with pytest.raises(KeyboardInterrupt):
        ld.close()
    assert ld.sock.closed == 1
    ld.session_id, ld.sock.close_error = None, None
