import os
import sys

# The sanitizer build keeps its modules in a copy of the package tree. Importing the package
# from there first fixes where every module of it comes from, whatever pytest puts on sys.path.
if os.environ.get("QM_PACKAGE"):
    sys.path.insert(0, os.environ["QM_PACKAGE"])
    import quillmarsh.ios  # noqa: E402,F401

    assert quillmarsh.ios.__file__.startswith(os.environ["QM_PACKAGE"])

import pytest  # noqa: E402

from tests.phone import MuxDaemon, SimDevice  # noqa: E402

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
