import os
import re
import subprocess
import threading

import pytest

from quillmarsh.ios import lockdown, pairing, portbridge
from tests.pairing_helpers import Clock, wait_until
from tests.phone.pairing import ESCROW_BAG
from tests.phone.pki import SYSTEM_BUID, WIFI_MAC

UUID = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")
SENT = ["DeviceCertificate", "HostCertificate", "RootCertificate", "HostID", "SystemBUID"]


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(pairing, "time", c)
    return c


@pytest.fixture
def device(trusting_phone):
    return portbridge.list_devices()[0]


def pair_requests(phone):
    return [r for r in phone.lockdown.requests if r.get("Request") == "Pair"]


def lockdown_connections(phone):
    return sum(1 for r in phone.daemon.requests if r.body.get("MessageType") == "Connect")


def all_closed(phone):
    wait_until(lambda: not phone.lockdown._live)


def test_first_answer_trusts(trusting_phone, device, clock):
    heard = []
    record = pairing.pair(device, report=heard.append)
    assert heard == [] and clock.sleeps == []
    assert list(record) == SENT + ["HostPrivateKey", "RootPrivateKey", "WiFiMACAddress", "EscrowBag"]
    assert UUID.match(record["HostID"]) and record["SystemBUID"] == SYSTEM_BUID
    assert record["WiFiMACAddress"] == WIFI_MAC and record["EscrowBag"] == ESCROW_BAG
    assert pairing.load(device.udid) == record
    [request] = pair_requests(trusting_phone)
    assert request["ProtocolVersion"] == "2" and request["PairingOptions"] == {"ExtendedPairingErrors": True}
    assert request["Label"] == "Lumenhatch" and request["PairRecord"] == {k: record[k] for k in SENT}
    assert trusting_phone.script.refusals == []
    assert lockdown_connections(trusting_phone) == 2  # the values, then one attempt
    all_closed(trusting_phone)


@pytest.mark.parametrize("answers, heard", [
    (["PasswordProtected", "PairingDialogResponsePending"], ["locked", "asking"]),
    (["PairingDialogResponsePending"] * 3, ["asking"] * 3),
])
def test_open_question_is_asked_again_on_new_connections(trusting_phone, device, clock, answers, heard):
    trusting_phone.script.answers = list(answers)
    got = []
    record = pairing.pair(device, report=got.append, wait=0.25)
    assert got == heard and clock.sleeps == [0.25] * len(answers)
    requests = pair_requests(trusting_phone)
    assert len(requests) == len(answers) + 1 and all(r == requests[0] for r in requests)
    assert lockdown_connections(trusting_phone) == len(answers) + 2
    assert pairing.load(device.udid) == record
    all_closed(trusting_phone)


def test_the_session_with_the_new_record_switches_to_tls(trusting_phone, device):
    record = pairing.pair(device)
    client = lockdown.Lockdown(device, pairing.load(device.udid))
    try:
        client.start_session()
        assert isinstance(client.sock, lockdown._TlsStream)
        assert client.get_value(key="DeviceName") == "Simulated iPhone"
    finally:
        client.close()
    assert trusting_phone.lockdown.pairings[-1]["HostCertificate"] == record["HostCertificate"]
    assert trusting_phone.lockdown.handshakes[-1].client_subject == ""  # the new, nameless certificate


def test_idevicepair_pairs_with_the_simulated_phone(trusting_phone):
    trusting_phone.script.answers = ["PairingDialogResponsePending"]
    env = dict(os.environ, USBMUXD_SOCKET_ADDRESS=trusting_phone.address)
    command = ["idevicepair", "-u", trusting_phone.device.udid, "pair"]
    first = subprocess.run(command, env=env, capture_output=True, text=True, timeout=30)
    assert first.returncode != 0 and "accept the trust dialog" in first.stdout
    second = subprocess.run(command, env=env, capture_output=True, text=True, timeout=30)
    assert second.returncode == 0 and "SUCCESS: Paired" in second.stdout
    assert trusting_phone.script.refusals == [] and len(trusting_phone.lockdown.pairings) == 2


@pytest.mark.parametrize("answer, code", [
    ("UserDeniedPairing", "UserDeniedPairing"),
    ("InvalidHostID", "InvalidHostID"),
])
def test_lockdown_errors_end_the_asking(trusting_phone, device, clock, answer, code):
    trusting_phone.script.answers = [answer]
    heard = []
    with pytest.raises(lockdown.LockdownError) as e:
        pairing.pair(device, report=heard.append)
    assert e.value.code == code and heard == [] and clock.sleeps == []
    assert pairing.load(device.udid) is None and not os.path.exists(pairing._store())
    all_closed(trusting_phone)


@pytest.mark.parametrize("public_key, code", [
    (b"", "NoDevicePublicKey"),
    (None, "MissingValue"),  # the phone answers GetValue with an error
])
def test_no_public_key(trusting_phone, device, public_key, code):
    if public_key is None:
        del trusting_phone.lockdown.values["DevicePublicKey"]
    else:
        trusting_phone.lockdown.values["DevicePublicKey"] = public_key
    with pytest.raises(lockdown.LockdownError) as e:
        pairing.pair(device)
    assert e.value.code == code and pair_requests(trusting_phone) == []
    assert lockdown_connections(trusting_phone) == 1
    all_closed(trusting_phone)


@pytest.mark.parametrize("public_key, error", [(b"not a key", ValueError), ("text", TypeError)])
def test_public_key_that_is_no_key(trusting_phone, device, public_key, error):
    trusting_phone.lockdown.values["DevicePublicKey"] = public_key
    with pytest.raises(error):
        pairing.pair(device)
    assert pair_requests(trusting_phone) == [] and pairing.load(device.udid) is None


def test_pair_reply_that_is_not_a_dictionary(trusting_phone, device):
    trusting_phone.lockdown.register_request("Pair", lambda _conn, _request: ["Pair", "accepted"])
    with pytest.raises(ConnectionError):
        pairing.pair(device)
    assert pairing.load(device.udid) is None
    all_closed(trusting_phone)


def test_stop_set_before_the_first_attempt(trusting_phone, device):
    stop = threading.Event()
    stop.set()
    with pytest.raises(TimeoutError, match=r"^Stopped asking the iPhone\.$"):
        pairing.pair(device, stop=stop)
    names = [r.get("Request") for r in trusting_phone.lockdown.requests]
    assert names.count("GetValue") == 2 and "Pair" not in names
    assert any(r.body.get("MessageType") == "ReadBUID" for r in trusting_phone.daemon.requests)


def test_stop_set_while_asking(trusting_phone, device, clock):
    trusting_phone.script.answers = ["PairingDialogResponsePending"] * 5
    stop = threading.Event()
    with pytest.raises(TimeoutError, match="Stopped"):
        pairing.pair(device, report=lambda state: stop.set(), stop=stop)
    assert len(pair_requests(trusting_phone)) == 1 and clock.sleeps == [1.0]


def test_defaults_pause_a_second_and_ask_for_five_minutes(trusting_phone, device, monkeypatch):
    # The deadline is taken at 0.0: an open answer read at 300.0 is not yet late, one a moment
    # later is.
    clock = Clock(readings=[0.0, 300.0, 300.000001])
    monkeypatch.setattr(pairing, "time", clock)
    trusting_phone.script.answers = ["PairingDialogResponsePending"] * 3
    with pytest.raises(TimeoutError, match="Nobody answered"):
        pairing.pair(device)
    assert clock.sleeps == [1.0] and len(pair_requests(trusting_phone)) == 2


def test_limit_zero_still_makes_one_attempt(trusting_phone, device, clock):
    trusting_phone.script.answers = ["PairingDialogResponsePending"]
    with pytest.raises(TimeoutError, match=r"^Nobody answered the Trust question on the iPhone\.$"):
        pairing.pair(device, limit=0)
    assert len(pair_requests(trusting_phone)) == 1 and clock.sleeps == []
    assert pairing.load(device.udid) is None


def test_no_wifi_address(trusting_phone, device):
    del trusting_phone.lockdown.values["WiFiAddress"]
    assert "WiFiMACAddress" not in pairing.pair(device)


@pytest.mark.parametrize("daemon_buid", [
    pytest.param("none", id="daemon-without-buid"),
    pytest.param("empty", id="empty-buid"),
    pytest.param(portbridge.ServiceMissing("no daemon"), id="daemon-unreachable"),
    pytest.param(portbridge.MuxError("refused"), id="daemon-refuses"),
])
def test_system_buid_of_our_own(trusting_phone, device, monkeypatch, daemon_buid):
    if isinstance(daemon_buid, Exception):
        monkeypatch.setattr(pairing, "read_buid", failing(daemon_buid))
    else:
        trusting_phone.daemon.buid = None if daemon_buid == "none" else ""
    record = pairing.pair(device)
    assert UUID.match(record["SystemBUID"]) and record["SystemBUID"] != record["HostID"]


def failing(error):
    def call(*args, **kwargs):
        raise error
    return call


@pytest.mark.parametrize("error", [RuntimeError("a reply nobody can read"), ConnectionResetError()])
def test_buid_query_failures_other_than_the_daemons_propagate(trusting_phone, device, monkeypatch, error):
    monkeypatch.setattr(pairing, "read_buid", failing(error))
    with pytest.raises(type(error)):
        pairing.pair(device)
    assert pair_requests(trusting_phone) == [] and pairing.load(device.udid) is None


@pytest.mark.parametrize("reply, kept", [
    ({}, None),
    ({"EscrowBag": b""}, None),
    ({"EscrowBag": b"bag"}, b"bag"),
    ({"EscrowBag": "a text bag"}, "a text bag"),  # kept as the phone sent it
])
def test_escrow_bag(trusting_phone, device, reply, kept):
    trusting_phone.script.answers = [reply]
    record = pairing.pair(device)
    assert record.get("EscrowBag") == kept and pairing.load(device.udid) == record


def test_failed_save(trusting_phone, device, app_dir):
    app_dir.mkdir()
    (app_dir / "pairing").write_bytes(b"a file where the folder goes")
    with pytest.raises(OSError):
        pairing.pair(device)
    assert len(trusting_phone.lockdown.pairings) == 2  # the phone took it; nothing was stored
    all_closed(trusting_phone)


def test_report_failure_propagates(trusting_phone, device, clock):
    trusting_phone.script.answers = ["PasswordProtected"]

    def report(state):
        raise RuntimeError("the screen is gone")

    with pytest.raises(RuntimeError, match="the screen is gone"):
        pairing.pair(device, report=report)
    assert clock.sleeps == [] and pairing.load(device.udid) is None
    all_closed(trusting_phone)


def test_phone_unreachable(trusting_phone, device):
    trusting_phone.daemon.knobs.connect_result = 3
    with pytest.raises(portbridge.MuxError):
        pairing.pair(device)


@pytest.mark.parametrize("device, error, message", [
    pytest.param(portbridge.Device(7, b"00008110-000A1B2C3D4E801E", "USB", ()), TypeError,
                 "device.udid must be str, not bytes", id="udid-bytes"),
    pytest.param(portbridge.Device(7, None, "USB", ()), TypeError, "device.udid must be str, not NoneType",
                 id="udid-none"),
    pytest.param(portbridge.Device(7, "00008110-\ud800", "USB", ()), UnicodeEncodeError, "surrogate",
                 id="udid-surrogate"),
    pytest.param(portbridge.Device("7", "00008110-000A1B2C3D4E801E", "USB", ()), TypeError,
                 "device.device_id must be int, not str", id="device-id-text"),
    pytest.param(portbridge.Device(True, "00008110-000A1B2C3D4E801E", "USB", ()), TypeError,
                 "device.device_id must be int, not bool", id="device-id-bool"),
])
def test_a_device_pair_cannot_use_is_refused_before_the_phone_is_asked(trusting_phone, device, error, message):
    # Refused later, the phone would trust a pairing whose record was never kept.
    with pytest.raises(error, match=message):
        pairing.pair(device)
    assert lockdown_connections(trusting_phone) == 0 and len(trusting_phone.lockdown.pairings) == 1


SECRET = b"-----BEGIN RSA PRIVATE KEY-----\nSECRET-KEY-BYTES\n-----END RSA PRIVATE KEY-----\n"
DEVICE = portbridge.Device(7, "00008110-000A1B2C3D4E801E", "USB", ())


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda: pairing.pair(DEVICE, {"HostPrivateKey": SECRET}), "report must be callable, not dict",
                 id="record-as-report"),
    pytest.param(lambda: pairing.pair(DEVICE, wait=SECRET), "wait must be a number of seconds, not bytes",
                 id="key-as-wait"),
    pytest.param(lambda: pairing.pair(DEVICE, print, 1.0, 1.0, None, SECRET),
                 r"pair\(\) takes at most 5 arguments \(6 given\)", id="one-too-many"),
    pytest.param(lambda: pairing.pair(DEVICE, key=SECRET), r"pair\(\) got an unexpected keyword argument 'key'",
                 id="unknown-keyword"),
    pytest.param(lambda: pairing.pair(DEVICE, device=DEVICE), r"pair\(\) got multiple values for argument 'device'",
                 id="given-twice"),
    pytest.param(lambda: pairing.pair(report=print), r"pair\(\) missing required argument 'device'", id="missing"),
    pytest.param(lambda: pairing.make_certificates(SECRET.decode()), "bytes-like object is required, not 'str'",
                 id="key-as-text"),
    pytest.param(lambda: pairing.make_certificates(SECRET, SECRET), r"takes at most 1 argument \(2 given\)",
                 id="two-keys"),
    pytest.param(lambda: pairing.ensure({"udid": SECRET.decode()}), "'dict' object has no attribute 'udid'",
                 id="ensure-not-a-device"),
])
def test_argument_slips_name_types_never_values(call, message):
    with pytest.raises((TypeError, AttributeError), match=message) as e:
        call()
    assert b"SECRET" not in str(e.value).encode()


@pytest.mark.parametrize("limit", [float("nan"), "300"])
def test_limit_that_is_no_number_of_seconds(trusting_phone, device, limit):
    with pytest.raises((ValueError, TypeError), match="limit must be a number of seconds"):
        pairing.pair(device, limit=limit)
    assert lockdown_connections(trusting_phone) == 0
