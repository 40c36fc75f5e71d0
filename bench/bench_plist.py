"""The property-list reader against large and hostile lists: time and memory.

Time: XML of 1 to 8 MB read as a thumbnail configuration (slotreel.table_names), honest lists and
hostile ones (2 MB of tags left open once took 7 s, 4 MB 27 s), and one of integers (a quarter of
them past 2^63), reals and dates, whose texts are checked before libplist reads them. Target: the
time per MB stays flat as the size grows.

Memory: daemon replies read by portbridge.list_devices in a fresh process, which reports how far
its peak memory rose against the bytes the daemon sent. The expansion bomb (shared references
that libplist copies out once each; 825 bytes once cost about 950 MiB) must be refused for
about nothing. Honest replies cost what their values cost: a few times their size for texts, a
couple of hundred bytes per object, which is why a reply may hold at most one object per byte
received and 65,536 in all.
"""

import datetime
import multiprocessing
import os
import pathlib
import plistlib
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))

from bench.measure import memory  # noqa: E402
from quillmarsh import slotreel  # noqa: E402
from quillmarsh.ios import portbridge  # noqa: E402
from tests.phone import MuxDaemon  # noqa: E402
from tests.test_plist_readers import BOMB, FAN_OF_FORTY, FORMATS, array, binary_list  # noqa: E402

MB = 1 << 20
KiB = 1 << 10


def honest_xml(size):
    names = [f"{n:04d}x{n % 7}" for n in range(size // 24)]
    return plistlib.dumps({FORMATS: names})


def numbers(size):
    start = datetime.datetime(2001, 1, 1)
    kinds = [lambda n: n * 7919, lambda n: 2**63 + n, lambda n: n / 7, lambda n: start + datetime.timedelta(seconds=n)]
    return plistlib.dumps({FORMATS: ["a"], "values": [kinds[n % 4](n) for n in range(size // 35)]})


def tags_left_open(size):
    return b"<plist>" + b"<dict" * (size // 5) + b"/>"


def comments(size):
    return plistlib.dumps({FORMATS: ["a"]}).replace(b"<array>", b"<array>" + b"<!-- </array> -->" * (size // 17))


def seconds_to_read(data, rounds=3):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        try:
            slotreel.table_names(data)
        except ValueError:
            pass
        best = min(best, time.perf_counter() - start)
    return best


def list_devices_growth(data, queue):
    with tempfile.TemporaryDirectory() as folder:
        with MuxDaemon(os.path.join(folder, "mux.sock")) as daemon:
            os.environ["USBMUXD_SOCKET_ADDRESS"] = daemon.address
            daemon.knobs.raw_body = data
            _, before = memory()
            try:
                outcome = f"{len(portbridge.list_devices())} devices"
            except ValueError as e:
                outcome = f"refused ({e})"
            _, after = memory()
    queue.put((after - before, outcome))


def measured(data):
    ctx = multiprocessing.get_context("spawn")
    queue = ctx.Queue()
    child = ctx.Process(target=list_devices_growth, args=(data, queue))
    child.start()
    result = queue.get(timeout=600)
    child.join(60)
    return result


def main():
    print("time to read XML, per MB (flat is linear):")
    for name, build in [("honest", honest_xml), ("numbers, dates", numbers), ("tags left open", tags_left_open),
                        ("comments", comments)]:
        figures = {size: seconds_to_read(build(size * MB)) / size for size in (1, 2, 4, 8)}
        print(f"  {name:15}" + "".join(f"  {size} MB: {t * 1e3:7.2f} ms/MB" for size, t in figures.items())
              + f"   8 MB / 1 MB per MB: {figures[8] / figures[1]:.2f}")

    devices = {"DeviceList": [{"DeviceID": n, "MessageType": "Attached", "Properties": {
        "ConnectionType": "USB", "DeviceID": n, "SerialNumber": "%040x" % n}} for n in range(20)]}
    replies = {
        "expansion bomb": BOMB,
        "fan of forty": FAN_OF_FORTY,
        "20 devices, XML": plistlib.dumps(devices),
        "20 devices, binary": plistlib.dumps(devices, fmt=plistlib.FMT_BINARY),
        "60,000 shared true": binary_list([array(*[1] * 60000), b"\x09"]),
        "1 MB of shared true": binary_list([array(*[1] * (MB // 2)), b"\x09"]),
        "1 MB of texts, XML": plistlib.dumps({"DeviceList": [], "Texts": ["%030d" % n for n in range(MB // 48)]}),
    }
    print("peak memory of list_devices against the bytes received:")
    for name, data in replies.items():
        growth, outcome = measured(data)
        print(f"  {name:22} {len(data) / KiB:9.1f} KiB received, peak up {growth / KiB:10.0f} KiB"
              f" ({growth / len(data):6.1f} x): {outcome}")


if __name__ == "__main__":
    main()
