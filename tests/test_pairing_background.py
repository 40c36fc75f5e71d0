import logging
import pathlib
import subprocess
import sys
import threading

import pytest

from quillmarsh.host import events
from quillmarsh.ios import lockdown, pairing, portbridge
from tests.capped import child_environment, run_capped
from tests.pairing_helpers import Clock, wait_until
from tests.phone.lockdown import Hold
from tests.phone.pairing import device_public_key

UDID = "00008110-000A1B2C3D4E801E"
TRUSTED = "iPhone: trusted this computer (Lumenhatch's own pairing)"
ENDED = "iPhone: pairing ended: %s"
FAILED = "iPhone: pairing failed: %s: %s"


def phone_device(udid=UDID):
    return portbridge.Device(7, udid, "USB", ())


def pairing_threads():
    return [t for t in threading.enumerate() if t.name == "pairing"]


class ScriptedPair:
    """Stands in for `pair`: reports `reports`, waits until the test lets it go (or until it is
    stopped, when `until_stopped`), then saves a record and returns, or raises `outcome`."""

    def __init__(self, outcome=None, reports=(), until_stopped=False):
        self.outcome, self.reports, self.until_stopped = outcome, list(reports), until_stopped
        self.go = threading.Event()
        self.calls = []

    def __call__(self, device, **kwargs):
        self.calls.append((device, sorted(kwargs), threading.current_thread()))
        for state in self.reports:
            kwargs["report"](state)
        if self.until_stopped:
            kwargs["stop"].wait(10)
            raise TimeoutError("Stopped asking the iPhone.")
        self.go.wait(10)
        if self.outcome is not None:
            raise self.outcome
        pairing.save(device.udid, {"HostPrivateKey": b"k"})
        return {"HostPrivateKey": b"k"}


@pytest.fixture
def notes(monkeypatch):
    seen = []
    monkeypatch.setattr(events, "once_per_run", seen.append)
    return seen


@pytest.fixture
def jobs(app_dir, notes, caplog):
    """A clean table of jobs, emptied again (and its threads ended) after the test."""
    caplog.set_level(logging.INFO, logger="lumenhatch")
    pairing.reset()
    fakes = []
    yield fakes
    pairing.reset()
    for fake in fakes:
        fake.go.set()
    for t in pairing_threads():
        t.join(10)
    assert not pairing_threads()


@pytest.fixture
def fake_pair(jobs, monkeypatch):
    def make(**kwargs):
        fake = ScriptedPair(**kwargs)
        jobs.append(fake)
        monkeypatch.setattr(pairing, "pair", fake)
        return fake
    return make


@pytest.fixture
def clock(monkeypatch):
    c = Clock(frozen=True)
    monkeypatch.setattr(pairing, "time", c)
    return c


def finished(udid=UDID):
    job = pairing._jobs[udid]
    wait_until(lambda: job["state"] not in ("asking", "locked") and not pairing_threads())
    return job["state"]


def lines(caplog):
    return [(r.msg, r.args) for r in caplog.records if r.name == "lumenhatch"]


def test_one_job_per_phone(fake_pair):
    fake = fake_pair()
    device = phone_device()
    assert pairing.ensure(device) == "asking"
    assert pairing.ensure(device) == "asking"
    wait_until(lambda: fake.calls)
    [(given, keywords, thread)] = fake.calls
    assert given is device and keywords == ["report", "stop"]  # wait and limit as pair has them
    assert thread.name == "pairing" and thread.daemon
    job = pairing._jobs[UDID]
    assert list(job) == ["state", "at", "stop"] and isinstance(job["stop"], threading.Event)
    assert pairing.RETRY_AFTER == 10.0


@pytest.mark.parametrize("outcome, state, line, noted", [
    (None, "done", (TRUSTED, ()), ["trust_asked", "trust_done"]),
    (lockdown.LockdownError("UserDeniedPairing"), "denied", (ENDED, ("UserDeniedPairing",)),
     ["trust_asked", "trust_denied"]),
    (lockdown.LockdownError("NoDevicePublicKey"), "failed", (ENDED, ("NoDevicePublicKey",)), ["trust_asked"]),
    (TimeoutError("Nobody answered the Trust question on the iPhone."), "failed",
     (FAILED, ("TimeoutError", "Nobody answered the Trust question on the iPhone.")), ["trust_asked"]),
    (ConnectionResetError("x" * 300), "failed", (FAILED, ("ConnectionResetError", "x" * 200)), ["trust_asked"]),
])
def test_how_an_asking_ends(fake_pair, notes, caplog, clock, outcome, state, line, noted):
    fake = fake_pair(outcome=outcome)
    pairing.ensure(phone_device())
    clock.advance(3.0)
    fake.go.set()
    assert finished() == state
    assert pairing._jobs[UDID]["at"] == clock.monotonic()  # the end of the asking
    assert lines(caplog) == [line] and notes == noted


def test_reports_set_the_state(fake_pair):
    fake_pair(reports=["locked"])
    device = phone_device()
    pairing.ensure(device)
    wait_until(lambda: pairing.ensure(device) == "locked")


def damage_record():
    pathlib.Path(pairing._file(UDID)).write_bytes(b"\0\0\0")


@pytest.mark.parametrize("outcome, state, holds_for, ask_again", [
    pytest.param(OSError("no phone"), "failed", 10.0, lambda clock: clock.advance(0.001), id="failed"),
    pytest.param(None, "done", 1000.0, lambda clock: pairing.forget(UDID), id="done-record-forgotten"),
    pytest.param(None, "done", 1000.0, lambda clock: damage_record(), id="done-record-damaged"),
    pytest.param(lockdown.LockdownError("UserDeniedPairing"), "denied", 1000.0, lambda clock: pairing.reset(),
                 id="denied-until-reset"),
])
def test_when_a_finished_phone_is_asked_again(fake_pair, clock, outcome, state, holds_for, ask_again):
    fake = fake_pair(outcome=outcome)
    fake.go.set()
    device = phone_device()
    pairing.ensure(device)
    assert finished() == state
    clock.advance(holds_for)
    assert pairing.ensure(device) == state and len(fake.calls) == 1
    ask_again(clock)
    assert pairing.ensure(device) == "asking"
    wait_until(lambda: len(fake.calls) == 2)


def test_reset_stops_every_phone(fake_pair, caplog):
    pairing.reset()  # nothing to stop
    fake_pair(until_stopped=True)
    for udid in ("PHONE-A", "PHONE-B"):
        pairing.ensure(phone_device(udid))
    removed = dict(pairing._jobs)
    pairing.reset()
    assert pairing._jobs == {} and all(job["stop"].is_set() for job in removed.values())
    wait_until(lambda: all(job["state"] == "failed" for job in removed.values()))
    wait_until(lambda: len(lines(caplog)) == 2)
    assert lines(caplog) == [(FAILED, ("TimeoutError", "Stopped asking the iPhone."))] * 2


@pytest.mark.parametrize("device, error, message", [
    (portbridge.Device(7, b"00008110-000A1B2C3D4E801E", "USB", ()), TypeError, "device.udid must be str, not bytes"),
    (portbridge.Device(7, "00008110-\udc80", "USB", ()), UnicodeEncodeError, "surrogates not allowed"),
])
def test_a_device_that_cannot_be_paired_starts_no_asking(fake_pair, device, error, message):
    fake = fake_pair()
    with pytest.raises(error, match=message):
        pairing.ensure(device)
    assert pairing._jobs == {} and not pairing_threads() and fake.calls == []


def test_thread_that_does_not_start(fake_pair, monkeypatch):
    class NoThreads:
        Event = threading.Event

        class Thread:
            def __init__(self, **kwargs):
                pass

            def start(self):
                raise RuntimeError("can't start new thread")

    fake = fake_pair()
    monkeypatch.setattr(pairing, "threading", NoThreads)
    device = phone_device()
    with pytest.raises(RuntimeError, match="can't start"):
        pairing.ensure(device)
    assert pairing.ensure(device) == "asking" and fake.calls == []
    pairing.reset()
    assert pairing._jobs == {}


# Against the simulated phone, with the real Trust request.

@pytest.fixture
def phone_clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(pairing, "time", c)
    return c


def held(phone):
    hold = Hold()
    phone.lockdown.knobs.hold["Pair"] = hold
    return hold


def test_a_phone_locked_then_asking_then_stopped(trusting_phone, jobs, phone_clock, caplog):
    trusting_phone.script.answers = ["PasswordProtected", "PairingDialogResponsePending",
                                     "PairingDialogResponsePending"]
    device = portbridge.list_devices()[0]
    first = held(trusting_phone)
    assert pairing.ensure(device) == "asking"
    job = pairing._jobs[device.udid]
    assert first.arrived.wait(10)
    for state in ("locked", "asking"):
        following = held(trusting_phone)
        first.release.set()
        assert following.arrived.wait(10)
        assert pairing.ensure(device) == state
        first = following
    pairing.reset()
    first.release.set()
    wait_until(lambda: job["state"] == "failed")
    wait_until(lambda: lines(caplog))
    assert lines(caplog) == [(FAILED, ("TimeoutError", "Stopped asking the iPhone."))]
    assert phone_clock.sleeps == [1.0] * 3 and pairing.load(device.udid) is None


def test_trusted_during_a_reset(trusting_phone, jobs, notes):
    device = portbridge.list_devices()[0]
    hold = held(trusting_phone)
    pairing.ensure(device)
    job = pairing._jobs[device.udid]
    assert hold.arrived.wait(10)
    pairing.reset()
    hold.release.set()
    wait_until(lambda: job["state"] == "done")
    assert pairing.load(device.udid)["HostID"] == trusting_phone.lockdown.pairings[-1]["HostID"]
    assert notes == ["trust_asked", "trust_done"] and pairing._jobs == {}


def test_a_phone_without_a_public_key(trusting_phone, jobs, caplog):
    trusting_phone.lockdown.values["DevicePublicKey"] = b""
    device = portbridge.list_devices()[0]
    pairing.ensure(device)
    assert finished(device.udid) == "failed"
    assert lines(caplog) == [(ENDED, ("NoDevicePublicKey",))]


# Exiting while an asking makes its keys: OpenSSL's exit-time cleanup must not meet a key
# generation still under way. Each child starts an asking on the phone this test runs and ends
# normally at a different moment of the generation. The phone holds Pair back, so that an
# asking whose keys are made before its child ends waits there, out of the way of the exit.
EXIT_WHILE_MAKING_KEYS = """
import sys, threading, time
from quillmarsh.host import paths
from quillmarsh.ios import pairing, portbridge
paths.app_dir = lambda: sys.argv[1]
making = threading.Event()
make = pairing.make_certificates

def make_noted(key):
    making.set()
    return make(key)

pairing.make_certificates = make_noted
pairing.ensure(portbridge.list_devices()[0])
assert making.wait(20)
time.sleep(float(sys.argv[2]))
"""


def test_exit_while_an_asking_makes_its_keys(trusting_phone, tmp_path):
    hold = held(trusting_phone)
    children = [subprocess.Popen([sys.executable, "-P", "-c", EXIT_WHILE_MAKING_KEYS, str(tmp_path / f"app{i}"),
                                  str(i * 0.002)], env=child_environment(), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
                for i in range(16)]
    ended = []
    for child in children:
        try:
            _, err = child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            child.kill()
            _, err = child.communicate()
        ended.append((child.returncode, err[-1000:]))
    hold.release.set()
    assert [rc for rc, _ in ended] == [0] * 16, ended


def test_no_new_work_starts_once_the_interpreter_finishes(tmp_path):
    assert run_capped(f"""
import atexit
from quillmarsh.host import dataprotect, paths
from quillmarsh.ios import pairing
paths.app_dir = lambda: {str(tmp_path)!r}
atexit._run_exitfuncs()
result = []
for work in (lambda: pairing.make_certificates({device_public_key()!r}), lambda: dataprotect.protect(b"record")):
    try:
        work()
        result.append("done")
    except RuntimeError as e:
        result.append(str(e))
""") == ["The application is shutting down; no new work is started."] * 2
