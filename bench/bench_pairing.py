"""The pairing module's costs.

(a) make_certificates against the library's own work measured in the same run (two RSA-2048
    key generations and three signatures straight through OpenSSL, native baseline), in
    alternating rounds so that both meet the same machine. Prime search time varies a lot from
    key to key, so medians over many runs are compared. Target: (a) <= 1.1 x the baseline.
(b) Three make_certificates at once on three threads against three in a row: the key
    generation runs without the interpreter's lock, so three at once take about as long as the
    slowest of them where there are three cores.
(c) ensure while an asking of the same phone runs (its Pair reply held by the simulated phone):
    it never waits on the asking. Target: well under a millisecond.
"""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from quillmarsh.host import paths  # noqa: E402  (the package tree is the repository)
from quillmarsh.ios import pairing, portbridge  # noqa: E402
from tests.phone import SimulatedPhone  # noqa: E402
from tests.phone import pairing as sim_pairing  # noqa: E402
from tests.phone.lockdown import Hold  # noqa: E402

BASELINE = ROOT / "build" / "bench" / "pairing_baseline"
ROUNDS, PER_ROUND = 20, 10
KEY = sim_pairing.device_public_key()


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def certificates():
    ours, theirs = [], []
    for _ in range(ROUNDS):
        out = subprocess.run([str(BASELINE), str(PER_ROUND)], check=True, capture_output=True, text=True)
        theirs += json.loads(out.stdout)
        ours += [timed(lambda: pairing.make_certificates(KEY)) for _ in range(PER_ROUND)]
    a, b = statistics.median(ours), statistics.median(theirs)
    print(f"(a) make_certificates: median {a * 1e3:.1f} ms over {len(ours)} runs; OpenSSL alone: median "
          f"{b * 1e3:.1f} ms over {len(theirs)} runs; ratio {a / b:.3f} (target <= 1.1)")
    print(f"    means {statistics.mean(ours) * 1e3:.1f} ms and {statistics.mean(theirs) * 1e3:.1f} ms")


def parallel():
    def three_at_once():
        threads = [threading.Thread(target=pairing.make_certificates, args=(KEY,)) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def three_in_a_row():
        for _ in range(3):
            pairing.make_certificates(KEY)

    together = statistics.median(timed(three_at_once) for _ in range(20))
    in_a_row = statistics.median(timed(three_in_a_row) for _ in range(20))
    print(f"(b) three at once: median {together * 1e3:.1f} ms; three in a row: median {in_a_row * 1e3:.1f} ms; "
          f"speed-up {in_a_row / together:.2f}x ({os.cpu_count()} cores; the slowest of three prime "
          f"searches sets the pace, and 1.0x would mean the interpreter's lock is held)")


def ensure_while_asking():
    with tempfile.TemporaryDirectory() as folder:
        paths.app_dir = lambda: os.path.join(folder, "app")
        with SimulatedPhone(folder) as phone:
            os.environ["USBMUXD_SOCKET_ADDRESS"] = phone.address
            sim_pairing.install(phone)
            hold = Hold()
            phone.lockdown.knobs.hold["Pair"] = hold
            device = portbridge.list_devices()[0]
            times = [timed(lambda: pairing.ensure(device))]  # the one that starts the asking
            hold.arrived.wait(30)
            times += [timed(lambda: pairing.ensure(device)) for _ in range(2000)]
            assert pairing.ensure(device) == "asking"
            pairing.reset()
            hold.release.set()
            for t in [t for t in threading.enumerate() if t.name == "pairing"]:
                t.join(30)
    later = sorted(times[1:])
    print(f"(c) ensure while asking: first {times[0] * 1e6:.0f} us (starts the thread); then median "
          f"{statistics.median(later) * 1e6:.1f} us, 99th percentile {later[int(len(later) * 0.99)] * 1e6:.1f} us, "
          f"max {later[-1] * 1e6:.1f} us over {len(later)} calls (target well under 1000 us)")


if __name__ == "__main__":
    if not BASELINE.exists():
        sys.exit(f"{BASELINE} is missing: run `make build` first")
    certificates()
    parallel()
    ensure_while_asking()
