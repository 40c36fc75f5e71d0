import os
import plistlib
import socket
import struct
import sys
import threading

import pytest

from quillmarsh.ios import portbridge
from tests.conftest import UDID
from tests.phone import ABSENT, MuxDaemon, SimDevice


def echo_service(sock):
    with sock:
        while data := sock.recv(65536):
            sock.sendall(data)


# -- the module's surface ------------------------------------------------------------------

@pytest.mark.parametrize("obj, doc", [
    (portbridge, "Apple's usbmux protocol: list connected devices, read pairing records, open device"
                 " ports.\n\nMessages are XML property lists behind a 16-byte little-endian header:\n"
                 "total length, protocol version (1 = plist), message type (8 = plist), tag.\n"),
    (portbridge.read_pair_record, "The record saved when the phone trusted this computer, or None."),
    (portbridge.read_buid, "The ID Apple's device service uses for this computer in pairing records"
                           " (SystemBUID), or None."),
    (portbridge.connect, "Open a raw TCP-like stream to a port on the phone."),
    (portbridge.ServiceMissing, "Apple Mobile Device Service (or usbmuxd) isn't running."),
])
def test_documentation_texts(obj, doc):
    assert obj.__doc__ == doc


def test_constants_and_exceptions():
    assert (portbridge.PLIST_VERSION, portbridge.PLIST_MESSAGE) == (1, 8)
    assert issubclass(portbridge.ServiceMissing, portbridge.MuxError)
    assert portbridge.MuxError.__bases__ == (Exception,)
    assert portbridge.MuxError.__doc__ is None
    import quillmarsh.ios
    assert portbridge.recv_exact is quillmarsh.ios.recv_exact


def test_device_is_a_mutable_record():
    d = portbridge.Device(3, "abc", connection="USB")
    assert d.keys == ()
    assert d == portbridge.Device(device_id=3, udid="abc", connection="USB", keys=())
    assert d != portbridge.Device(3, "abc", "Network")
    assert repr(d) == "Device(device_id=3, udid='abc', connection='USB', keys=())"
    d.udid = "other"
    assert d.udid == "other"


# -- requests on the wire -------------------------------------------------------------------

def test_request_framing_and_base_keys(mux):
    m = portbridge._Mux()
    try:
        assert m.tag == 0
        reply = m.request({"MessageType": "ReadBUID", "ProgName": "Other"})
        assert m.tag == 1
    finally:
        m.close()
    assert reply == {"BUID": mux.buid}
    req = mux.requests[-1]
    assert (req.length, req.version, req.message_type, req.tag) == (16 + len(req.raw), 1, 8, 1)
    assert req.body == {"ClientVersionString": "Lumenhatch", "ProgName": "Other",
                        "kLibUSBMuxVersion": 3, "MessageType": "ReadBUID"}
    keys = [line.strip() for line in req.raw.decode().splitlines() if "<key>" in line]
    assert keys == sorted(keys)
    assert req.raw.startswith(b'<?xml version="1.0" encoding="UTF-8"?>')


def test_every_query_sends_one_request_with_tag_1(mux):
    portbridge.list_devices()
    portbridge.read_buid()
    portbridge.read_pair_record(UDID)
    assert [(r.tag, r.body["ProgName"]) for r in mux.requests] == [(1, "Lumenhatch")] * 3


# -- list_devices -----------------------------------------------------------------------------

def test_list_devices_reports_the_daemon_properties(mux):
    [d] = portbridge.list_devices()
    assert (d.device_id, d.udid, d.connection) == (7, UDID, "USB")
    assert d.keys == ("ConnectionSpeed", "ConnectionType", "DeviceID", "LocationID", "ProductID",
                      "SerialNumber", "USBSerialNumber")


@pytest.mark.parametrize("reply, expected", [
    ({}, []),
    ({"Number": 1}, []),
    ({"DeviceList": [{"DeviceID": 4}]}, [(4, "", "", ())]),
    ({"DeviceList": [{"DeviceID": 4, "Properties": {"SerialNumber": "", "UDID": "U1"}}]},
     [(4, "U1", "", ("SerialNumber", "UDID"))]),
    ({"DeviceList": [{"Properties": {"USBSerialNumber": "S", "UDID": False}}]},
     [(None, "S", "", ("UDID", "USBSerialNumber"))]),
    ({"DeviceList": [{"DeviceID": 5, "Properties": {"DeviceID": 0, "ConnectionType": "Network"}}]},
     [(0, "", "Network", ("ConnectionType", "DeviceID"))]),
    ({"DeviceList": [{"DeviceID": 1, "Properties": {"SerialNumber": 1234, "b": 1, "B": 1, "a": 1}}]},
     [(1, "1234", "", ("B", "SerialNumber", "a", "b"))]),
    ({"DeviceList": [{"DeviceID": 1}, {"DeviceID": 2, "Properties": {"ConnectionType": "USB"}}]},
     [(1, "", "", ()), (2, "", "USB", ("ConnectionType",))]),
])
def test_list_devices_entry_rules(mux, reply, expected):
    mux.knobs.replies["ListDevices"] = reply
    got = [(d.device_id, d.udid, d.connection, d.keys) for d in portbridge.list_devices()]
    assert got == expected


# -- read_pair_record, read_buid ------------------------------------------------------------------

def test_read_pair_record(mux):
    record = {"HostID": "H", "SystemBUID": "B", "HostCertificate": b"pem", "Escrow": 1}
    mux.pair_records[UDID] = record
    assert portbridge.read_pair_record(UDID) == record
    assert portbridge.read_pair_record(udid="unknown") is None
    assert mux.requests[-1].body["PairRecordID"] == "unknown"


@pytest.mark.parametrize("reply", [{}, {"PairRecordData": b""}, {"Number": 2}])
def test_read_pair_record_without_data_is_none(mux, reply):
    mux.knobs.replies["ReadPairRecord"] = reply
    assert portbridge.read_pair_record(UDID) is None


def test_read_pair_record_in_binary_encoding(mux):
    mux.knobs.replies["ReadPairRecord"] = {
        "PairRecordData": plistlib.dumps({"HostID": "H"}, fmt=plistlib.FMT_BINARY)}
    mux.knobs.binary = True
    assert portbridge.read_pair_record(UDID) == {"HostID": "H"}


@pytest.mark.parametrize("reply, expected", [
    ({"BUID": "ABC"}, "ABC"), ({"BUID": ""}, None), ({}, None), ({"Number": 1}, None)])
def test_read_buid(mux, reply, expected):
    mux.knobs.replies["ReadBUID"] = reply
    assert portbridge.read_buid() == expected


# -- connect ----------------------------------------------------------------------------------------

def test_connect_bridges_to_the_phone_port(mux, sim_device):
    sim_device.services[62078] = echo_service
    device = portbridge.list_devices()[0]
    stream = portbridge.connect(device, 62078, timeout=4.0)
    with stream:
        assert isinstance(stream, socket.socket)
        assert stream.gettimeout() == 4.0
        stream.sendall(b"hello phone")
        assert portbridge.recv_exact(stream, 11) == b"hello phone"
    body = mux.requests[-1].body
    assert (body["MessageType"], body["DeviceID"], body["PortNumber"]) == ("Connect", 7, 32498)


class Bare:
    device_id = 7


# A UDID that cannot be encoded is no obstacle either: it is never read.
@pytest.mark.parametrize("device", [Bare(), portbridge.Device(7, "\udc80", "USB")], ids=["bare", "unencodable-udid"])
def test_connect_reads_only_device_id(mux, sim_device, device):
    sim_device.services[1234] = echo_service
    with portbridge.connect(device, port=1234):
        pass
    assert mux.requests[-1].body["PortNumber"] == 0xD204


@pytest.mark.parametrize("result, code", [(3, "3"), (ABSENT, "None"), (-1, "-1")])
def test_connect_refused(mux, sim_device, result, code):
    sim_device.services[62078] = echo_service
    mux.knobs.connect_result = result
    with pytest.raises(portbridge.MuxError) as e:
        portbridge.connect(portbridge.Device(7, UDID, "USB"), 62078)
    assert type(e.value) is portbridge.MuxError
    assert str(e.value) == f"The iPhone refused a connection to port 62078 (code {code})."


def test_connect_to_missing_device(mux):
    with pytest.raises(portbridge.MuxError, match=r"port 62078 \(code 2\)\."):
        portbridge.connect(portbridge.Device(99, "x", ""), 62078)


@pytest.mark.parametrize("port, error", [
    (-1, OverflowError), (65536, OverflowError), (1 << 40, OverflowError), (1 << 70, OverflowError),
    ("62078", TypeError), (62078.0, TypeError),
])
def test_connect_to_no_port_sends_nothing(mux, port, error):
    with pytest.raises(error):
        portbridge.connect(portbridge.Device(7, UDID, "USB"), port)
    assert mux.requests == []


# -- callers' arguments ------------------------------------------------------------------------------

KEY_TEXT = "SECRETKEYMATERIAL"  # no error may show a private key
RECORD = {"HostID": "H", "SystemBUID": "B",
          "HostPrivateKey": f"-----BEGIN RSA PRIVATE KEY-----\n{KEY_TEXT}\n".encode()}
SAVE = {"MessageType": "SavePairRecord", "PairRecordData": RECORD}


@pytest.mark.parametrize("call, error, text", [
    (lambda m: portbridge.read_pair_record("\udc80"), UnicodeEncodeError, None),
    (lambda m: portbridge.read_pair_record(udid="00008110-\ud800"), UnicodeEncodeError, None),
    (lambda m: portbridge.read_pair_record(b"00008110"), TypeError, "udid must be str, not bytes"),
    (lambda m: portbridge.read_pair_record(None), TypeError, "udid must be str, not NoneType"),
    (lambda m: m.request(SAVE, 5.0), TypeError, "_Mux.request() takes at most 1 argument (2 given)"),
    (lambda m: m.request(SAVE, message=SAVE), TypeError, "_Mux.request() got multiple values for argument 'message'"),
    (lambda m: m.request(record=RECORD), TypeError, "_Mux.request() got an unexpected keyword argument 'record'"),
    (lambda m: m.request(), TypeError, "_Mux.request() missing required argument 'message'"),
    (lambda m: portbridge._Mux.request(RECORD, SAVE), TypeError,
     "descriptor '_Mux.request' doesn't apply to a 'dict' object"),
])
def test_callers_arguments_fail_before_the_daemon_is_asked(mux, call, error, text):
    m = portbridge._Mux()
    try:
        with pytest.raises(error) as e:
            call(m)
    finally:
        m.close()
    assert KEY_TEXT not in str(e.value)
    assert text is None or str(e.value) == text
    assert mux.requests == []


# -- the daemon missing or misbehaving -------------------------------------------------------------

@pytest.mark.parametrize("call", [
    portbridge.list_devices, portbridge.read_buid, lambda: portbridge.read_pair_record(UDID),
    lambda: portbridge.connect(portbridge.Device(1, UDID, "USB"), 62078),
])
def test_every_operation_without_daemon_is_service_missing(tmp_path, monkeypatch, call):
    monkeypatch.setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:" + str(tmp_path / "absent.sock"))
    with pytest.raises(portbridge.ServiceMissing) as e:
        call()
    assert isinstance(e.value.__cause__, OSError)
    assert str(e.value) == str(e.value.__cause__)


def test_tcp_endpoint_refused_is_service_missing(monkeypatch):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setenv("USBMUXD_SOCKET_ADDRESS", f"127.0.0.1:{port}")
    with pytest.raises(portbridge.ServiceMissing):
        portbridge.list_devices()


@pytest.mark.parametrize("address", ["nonsense", "UNIX:", "host:notaport", ":99"])
def test_bad_endpoint_override_is_service_missing(monkeypatch, address):
    monkeypatch.setenv("USBMUXD_SOCKET_ADDRESS", address)
    with pytest.raises(portbridge.ServiceMissing, match="USBMUXD_SOCKET_ADDRESS"):
        portbridge.read_buid()


def test_tcp_override_and_other_reply_headers(monkeypatch):
    daemon = MuxDaemon(tcp_port=0, devices=[SimDevice(1, UDID)])
    with daemon:
        monkeypatch.setenv("USBMUXD_SOCKET_ADDRESS", daemon.address)
        daemon.knobs.reply_version, daemon.knobs.reply_type, daemon.knobs.reply_tag = 0, 1, 99
        assert [d.udid for d in portbridge.list_devices()] == [UDID]


def test_windows_endpoint_is_loopback_27015(monkeypatch):
    monkeypatch.delenv("USBMUXD_SOCKET_ADDRESS", raising=False)
    monkeypatch.setattr(sys, "platform", "win32")
    try:
        daemon = MuxDaemon(tcp_port=27015, devices=[SimDevice(1, UDID)])
    except OSError:
        pytest.skip("port 27015 is in use here")
    with daemon:
        assert [d.device_id for d in portbridge.list_devices()] == [1]


@pytest.mark.parametrize("knob, value, error", [
    ("header_length", 8, ConnectionError),          # shorter than its own header
    ("header_length", 0, ConnectionError),
    ("header_length", 0xFFFFFFFF, ConnectionError),  # announces 4 GiB, then the daemon hangs up
    ("close_mid_reply", True, ConnectionError),
    ("raw_body", b"this is not a property list", ValueError),
    ("raw_body", b"", ValueError),
    ("raw_body", b"bplist00" + b"\xff" * 40, ValueError),
])
def test_malformed_replies_raise_and_close(mux, knob, value, error):
    setattr(mux.knobs, knob, value)
    if knob == "header_length" and value > 16:
        mux.knobs.close_mid_reply = True
    with pytest.raises(error):
        portbridge.list_devices()


def test_binary_replies_are_read(mux):
    mux.knobs.binary = True
    assert [d.udid for d in portbridge.list_devices()] == [UDID]


def test_silent_daemon_times_out(mux):
    mux.knobs.silent = True
    with pytest.raises(TimeoutError):
        portbridge.connect(portbridge.Device(7, UDID, "USB"), 62078, timeout=0.3)


def test_queries_close_their_daemon_connection(mux):
    before = len(os.listdir("/proc/self/fd"))
    mux.knobs.raw_body = b"junk"
    for _ in range(20):
        with pytest.raises(ValueError):
            portbridge.read_buid()
    mux.knobs.raw_body = None
    for _ in range(20):
        portbridge.list_devices()
    assert len(os.listdir("/proc/self/fd")) <= before + 2


def test_pair_record_values_cross_exactly(mux):
    # Dates to the microsecond (also after 2069), signed integers, UIDs, nesting, both encodings.
    import datetime
    record = {"when": datetime.datetime(2023, 7, 14, 15, 30, 12, 789012),
              "late": datetime.datetime(2096, 1, 2, 3, 4, 5, 6),
              "early": datetime.datetime(1999, 12, 31, 23, 59, 59, 500000),
              "neg": -1, "big": 2**63 - 1, "f": 0.1, "b": True, "data": b"\x00\xff",
              "uid": plistlib.UID(7), "nested": [{"k": []}, "text ü"]}
    mux.knobs.replies["ReadPairRecord"] = {
        "PairRecordData": plistlib.dumps(record, fmt=plistlib.FMT_BINARY)}
    assert portbridge.read_pair_record(UDID) == record


class FailingClose(socket.socket):
    """A client socket (one that connects) whose close() closes it, then raises `error`."""

    error: BaseException = None

    def connect(self, address):
        self.fails_on_close = True
        super().connect(address)

    def close(self):
        super().close()
        if getattr(self, "fails_on_close", False):
            raise self.error


@pytest.mark.parametrize("error, raised", [(KeyboardInterrupt(), KeyboardInterrupt), (OSError(9, "bad"), ValueError)])
def test_closing_after_a_failed_query_lets_only_an_interruption_through(mux, monkeypatch, error, raised):
    monkeypatch.setattr(FailingClose, "error", error)
    monkeypatch.setattr(socket, "socket", FailingClose)
    mux.knobs.raw_body = b"this is not a property list"
    with pytest.raises(raised):
        portbridge.list_devices()
