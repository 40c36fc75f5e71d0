import os

import pytest

from tests.phone import MuxDaemon, SimDevice

UDID = "00008110-000A1B2C3D4E801E"


@pytest.fixture
def sim_device():
    return SimDevice(device_id=7, udid=UDID)


@pytest.fixture
def mux(tmp_path, monkeypatch, sim_device):
    """A simulated daemon with one phone, reached through USBMUXD_SOCKET_ADDRESS."""
    daemon = MuxDaemon(str(tmp_path / "usbmuxd.sock"), devices=[sim_device])
    daemon.start()
    monkeypatch.setenv("USBMUXD_SOCKET_ADDRESS", daemon.address)
    yield daemon
    daemon.stop()
