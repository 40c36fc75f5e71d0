import os
import sys

# The sanitizer build keeps its modules in a copy of the package tree. Importing the package
# from there first fixes where every module of it comes from, whatever pytest puts on sys.path.
if os.environ.get("QM_PACKAGE"):
    sys.path.insert(0, os.environ["QM_PACKAGE"])
    import quillmarsh.ios  # noqa: E402,F401

    assert quillmarsh.ios.__file__.startswith(os.environ["QM_PACKAGE"])

import pytest  # noqa: E402
from hypothesis import settings  # noqa: E402

from tests.phone import DEFAULT_UDID, MuxDaemon, SimDevice, SimulatedPhone  # noqa: E402

UDID = DEFAULT_UDID

# Property tests: a quick run by default, a larger one where there is time for it
# (QM_HYPOTHESIS_PROFILE=ci). A test that needs more examples than most asks for a multiple of
# the profile's count, so that both profiles scale it. No example has a deadline: time is for the
# benchmarks, and a busy machine must not fail a correct example.
settings.register_profile("quick", max_examples=100, deadline=None)
settings.register_profile("ci", max_examples=1000, deadline=None)
settings.load_profile(os.environ.get("QM_HYPOTHESIS_PROFILE", "quick"))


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


@pytest.fixture
def phone(tmp_path, monkeypatch):
    """A paired simulated phone with its lockdown service, reached through USBMUXD_SOCKET_ADDRESS."""
    with SimulatedPhone(str(tmp_path)) as p:
        monkeypatch.setenv("USBMUXD_SOCKET_ADDRESS", p.address)
        yield p


@pytest.fixture
def app_dir(tmp_path, monkeypatch):
    """The application's data folder, in the test's own folder (not created)."""
    from quillmarsh.host import paths

    folder = tmp_path / "app"
    monkeypatch.setattr(paths, "app_dir", lambda: str(folder))
    return folder


@pytest.fixture
def trusting_phone(phone, app_dir):
    """The simulated phone taught Pair; its script is `trusting_phone.script`."""
    from tests.phone import pairing as sim_pairing

    phone.script = sim_pairing.install(phone)
    return phone
