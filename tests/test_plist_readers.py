"""Every reader of property lists (a thumbnail configuration, a daemon's reply, the pairing record
inside one, a phone's lockdown reply) against hostile lists, and the values they read exactly."""
import dataclasses
import datetime
import plistlib
import random
import struct
import subprocess
import sys
from fractions import Fraction
from typing import Callable

import pytest

from quillmarsh import slotreel
from quillmarsh.ios import lockdown, portbridge
from tests.capped import child_environment
from tests.conftest import UDID
from tests.phone import SimDevice

FORMATS = "PLThumbnailManagerThumbnailFormatsKey"  # the configuration key whose texts come back


# -- binary lists built by hand, references two bytes wide ------------------------------------

def sized(high, n):
    if n < 15:
        return bytes([high << 4 | n])
    return bytes([high << 4 | 15]) + (b"\x11" + struct.pack(">H", n) if n < 1 << 16 else b"\x12" + struct.pack(">I", n))


def array(*refs):
    return sized(0xA, len(refs)) + b"".join(struct.pack(">H", r) for r in refs)


def dictionary(keys, values):
    return sized(0xD, len(keys)) + b"".join(struct.pack(">H", r) for r in (*keys, *values))


def ascii_text(raw):
    return sized(0x5, len(raw)) + raw


def utf16_text(units):
    return sized(0x6, len(units) // 2) + units


def date(seconds):
    return b"\x33" + struct.pack(">d", seconds)


def binary_list(objects):
    """`objects` encoded, the first one the top; offsets eight bytes wide."""
    out = bytearray(b"bplist00")
    offsets = []
    for o in objects:
        offsets.append(len(out))
        out += o
    table = len(out)
    out += b"".join(struct.pack(">Q", o) for o in offsets)
    return bytes(out + bytes(6) + bytes([8, 2]) + struct.pack(">QQQ", len(objects), 0, table))


def configuration(*entry_objects):
    """A thumbnail configuration whose formats are the objects given (encoded)."""
    n = len(entry_objects)
    return binary_list([dictionary([1], [2]), ascii_text(FORMATS.encode()), array(*range(3, 3 + n)),
                        *entry_objects])


def fan_out(levels, width, leaf):
    """A configuration whose formats are `levels` arrays deep, each array referring `width`
    times to the one below: shared objects that libplist copies out once per reference."""
    objects = [dictionary([1], [2]), ascii_text(FORMATS.encode())]
    objects += [array(*[3 + i] * width) for i in range(levels)]
    return binary_list(objects + [leaf])


# -- the readers --------------------------------------------------------------------------------

def read_lockdown(_):
    client = lockdown.Lockdown(portbridge.Device(7, UDID, "USB"), None)
    try:
        return client.get_value(key="DeviceName")
    finally:
        client.close()


@dataclasses.dataclass
class Reader:
    fixture: str | None  # the simulated peer that serves the bytes
    plant: Callable[[object, bytes], None]
    read: Callable[[bytes], object]
    peer: bool = True


READERS = {
    "file": Reader(None, lambda _, data: None, slotreel.table_names, peer=False),
    "daemon": Reader("mux", lambda mux, data: setattr(mux.knobs, "raw_body", data),
                     lambda _: portbridge.list_devices()),
    "pair record": Reader("mux", lambda mux, data: mux.knobs.replies.update(ReadPairRecord={"PairRecordData": data}),
                          lambda _: portbridge.read_pair_record(UDID)),
    "phone": Reader("phone", lambda phone, data: setattr(phone.lockdown.knobs, "raw_reply",
                                                         struct.pack(">I", len(data)) + data),
                    read_lockdown),
}


def outcome(reader, data):
    try:
        READERS[reader].read(data)
    except ValueError as e:
        return f"ValueError: {e}"
    return "read"


def report_in_child(reader):
    print(outcome(reader, sys.stdin.buffer.read()), end="")


def run_child(code, *args, stdin=b""):
    """Runs `code` in a fresh interpreter, so that a crash fails one test rather than the run."""
    done = subprocess.run([sys.executable, "-P", "-c", code, *args], input=stdin, capture_output=True, timeout=300,
                          env=child_environment())
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-3000:]
    return done.stdout.decode()


def read_planted(request, reader, data, isolate):
    r = READERS[reader]
    if r.fixture:
        r.plant(request.getfixturevalue(r.fixture), data)
    if isolate:
        return run_child("import sys; from tests.test_plist_readers import report_in_child; "
                         "report_in_child(sys.argv[1])", reader, stdin=data)
    return outcome(reader, data)


# -- hostile lists ------------------------------------------------------------------------------

NESTING_IN_COMMENTS = ((b"<array>" * 400 + b"<!--" + b"</array>" * 400 + b"-->") * 250 + b"</array>" * 100000)
NUL_KEY = binary_list([dictionary([1], [2]), utf16_text("é\0".encode("utf-16-be")), b"\x09"])
LONE_SURROGATE = binary_list([utf16_text(b"\x00A\xd8\x00\x00B")])
BOMB = fan_out(3, 126, ascii_text(b"x" * 127))  # 2 million nodes and 254 MB of text
FAN_OF_FORTY = fan_out(2, 40, b"\x09")  # 1,600 copies of true from a couple of hundred bytes

# (list, what the refusal says, readers that read it all the same, whether it once crashed)
HOSTILE = {
    "nesting hidden in comments": (NESTING_IN_COMMENTS, "nested too deeply", (), True),
    "plain deep nesting": (b"<plist>" + b"<array>" * 100000, "nested too deeply", (), False),
    "UTF-16 key holding NUL": (NUL_KEY, "NUL character", (), True),
    "ASCII text holding NUL": (configuration(ascii_text(b"AB\0CD")), "NUL character", (), False),
    "UTF-16 text holding NUL": (configuration(utf16_text("AB\0CD".encode("utf-16-be"))), "NUL character", (), False),
    "XML text holding NUL": (plistlib.dumps({FORMATS: ["ABCD"]}).replace(b"ABCD", b"AB\0CD"), "NUL character",
                             (), False),
    "XML key holding NUL": (plistlib.dumps({"a b": 1}).replace(b"a b", b"a\0b"), "NUL character", (), False),
    "lone surrogate": (LONE_SURROGATE, "not valid UTF-16", (), False),
    "tags left open": (b"<plist>" + b"<dict" * 400000 + b"/>", "inside a tag", (), False),
    "expansion bomb": (BOMB, "too many", (), True),
    "fan of forty": (FAN_OF_FORTY, "too many objects", ("file",), False),
    # No daemon's or phone's reply holds anywhere near this many objects; a file may.
    "70,000 objects, XML": (plistlib.dumps({FORMATS: [True] * 70000}), "too many objects", ("file",), False),
    "70,000 objects, binary": (fan_out(1, 70000, b"\x09"), "too many objects", ("file",), False),
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_lists_are_refused(request, case, reader):
    data, message, read_by, crashed = HOSTILE[case]
    result = read_planted(request, reader, data, isolate=crashed)
    if reader in read_by:
        assert result == "read"
    else:
        assert result.startswith("ValueError: ") and message in result, result


def test_long_binary_arrays_are_read_in_one_pass(request):
    # Reaching each item from the first one took minutes; in a child, the test's time-out ends it.
    config = binary_list([dictionary([1], [2]), ascii_text(FORMATS.encode()), array(*[3] * 400000),
                          ascii_text(b"5005")])
    assert read_planted(request, "file", config, isolate=True) == "read"


def test_peers_read_the_sharing_honest_writers_do(mux):
    # plistlib writes each equal key and value once: twenty devices share most of theirs.
    mux.devices.extend(SimDevice(100 + i, "%040x" % i) for i in range(20))
    mux.knobs.binary = True
    assert len(portbridge.list_devices()) == 21


@pytest.mark.parametrize("value", ["loop", "deep"])
def test_values_that_nest_too_deeply_to_send_are_refused(mux, value):
    code = ("import sys\nfrom quillmarsh.ios import portbridge\n"
            "v = []\n"
            "if sys.argv[1] == 'loop':\n    v.append(v)\n"
            "else:\n    for _ in range(100000): v = [v]\n"
            "try:\n    portbridge._Mux().request({'MessageType': 'ListDevices', 'Value': v})\n"
            "except ValueError as e:\n    print(e)\n")
    assert "cannot nest deeper than 512 levels, nor hold itself" in run_child(code, value)


# -- values read exactly ------------------------------------------------------------------------

EPOCH = datetime.datetime(2001, 1, 1)


def exact_date(seconds):
    return EPOCH + datetime.timedelta(microseconds=round(Fraction(seconds) * 10**6))


def test_binary_dates_are_their_seconds_rounded_exactly(mux):
    late = datetime.datetime(2138, 1, 1, 0, 0, 0, 155)  # once read back as .000156
    rng = random.Random(1101)
    seconds = [
        (late - EPOCH).total_seconds(),  # as plistlib writes it
        *(j / 128 for j in (1, 3, -1, -3)),  # exact half microseconds, which go to the even one
        *(2.0**32 + j / 128 for j in (1, 3)),
        5e-324, -0.0, 2.5e-7, 7.5e-7,
        *(rng.uniform(-6.3e10, 2.5e11) for _ in range(300)),
    ]
    record = binary_list([dictionary([1], [2]), ascii_text(b"dates"), array(*range(3, 3 + len(seconds))),
                          *map(date, seconds)])
    mux.knobs.replies["ReadPairRecord"] = {"PairRecordData": record}
    read = portbridge.read_pair_record(UDID)["dates"]
    assert read == [exact_date(s) for s in seconds]
    assert read[0] == late == plistlib.loads(record)["dates"][0]
