"""The usbmux client against Debian's real usbmuxd, and the simulated daemon against Debian's
real usbmux client (libimobiledevice), so that each side is checked by the other's reality."""

import os
import plistlib
import shutil
import socket
import subprocess
import time

import pytest

from quillmarsh.ios import portbridge
from tests.phone import MuxDaemon, SimDevice

REAL_SOCKET = "/var/run/usbmuxd"
LOCKDOWN_DIR = "/var/lib/lockdown"
PLANTED_UDID = "00008030-0011223344556677"


def _listening(path):
    with socket.socket(socket.AF_UNIX) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False


@pytest.fixture(scope="session")
def real_usbmuxd():
    usbmuxd = shutil.which("usbmuxd") or ("/usr/sbin/usbmuxd" if os.path.exists("/usr/sbin/usbmuxd") else None)
    if os.geteuid() != 0 or usbmuxd is None:
        pytest.skip("needs root and Debian's usbmuxd")
    if _listening(REAL_SOCKET):
        pytest.skip("a usbmuxd is already running here")
    os.makedirs(LOCKDOWN_DIR, exist_ok=True)
    record = {"HostID": "5E1C7A2B-0000-4000-8000-000000000001", "SystemBUID": "B",
              "HostCertificate": b"-----BEGIN CERTIFICATE-----\n", "WiFiMACAddress": "00:00:00:00:00:00"}
    planted = os.path.join(LOCKDOWN_DIR, PLANTED_UDID + ".plist")
    with open(planted, "wb") as f:
        plistlib.dump(record, f)
    proc = subprocess.Popen([usbmuxd, "-f", "-U", "root"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not _listening(REAL_SOCKET):
            if proc.poll() is not None or time.monotonic() > deadline:
                pytest.fail("usbmuxd did not start")
            time.sleep(0.05)
        yield record
    finally:
        proc.terminate()
        proc.wait(10)
        os.unlink(planted)
        if os.path.exists(REAL_SOCKET) and not _listening(REAL_SOCKET):
            os.unlink(REAL_SOCKET)


@pytest.fixture
def default_endpoint(monkeypatch):
    monkeypatch.delenv("USBMUXD_SOCKET_ADDRESS", raising=False)


def test_real_daemon_without_phone(real_usbmuxd, default_endpoint):
    assert portbridge.list_devices() == []
    buid = portbridge.read_buid()
    with open(os.path.join(LOCKDOWN_DIR, "SystemConfiguration.plist"), "rb") as f:
        assert buid == plistlib.load(f)["SystemBUID"]
    assert portbridge.read_pair_record(PLANTED_UDID) == real_usbmuxd
    assert portbridge.read_pair_record("0000-not-paired") is None
    with pytest.raises(portbridge.MuxError) as e:
        portbridge.connect(portbridge.Device(4242, "x", "USB"), 62078)
    assert str(e.value) == "The iPhone refused a connection to port 62078 (code 2)."


def test_libimobiledevice_lists_the_simulated_phone(tmp_path):
    if shutil.which("idevice_id") is None:
        pytest.skip("needs Debian's libimobiledevice-utils")
    udid = "00008110-000A1B2C3D4E801E"
    with MuxDaemon(str(tmp_path / "mux.sock"), devices=[SimDevice(3, udid)]) as daemon:
        out = subprocess.run(["idevice_id", "-l"], capture_output=True, text=True, timeout=20,
                             env={**os.environ, "USBMUXD_SOCKET_ADDRESS": daemon.address})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [udid]
