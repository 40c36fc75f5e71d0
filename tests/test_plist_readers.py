"""Every reader of property lists (a thumbnail configuration, a daemon's reply, the pairing record
inside one, a phone's lockdown reply) against hostile lists, and the values they read exactly."""
import dataclasses
import datetime
import math
import plistlib
import random
import struct
import subprocess
import sys
from fractions import Fraction
from typing import Callable

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillmarsh import backup, slotreel
from quillmarsh.ios import lockdown, portbridge
from tests import backups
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


# -- values that cannot be decoded --------------------------------------------------------------

@pytest.fixture(scope="module")
def read_file(tmp_path_factory):
    """Our reader of files, given the bytes: the top-level dictionary."""
    path = tmp_path_factory.mktemp("values") / "values.plist"

    def read(data):
        path.write_bytes(data)
        return backup._plist(path)
    return read


def element(tag, text):
    return (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>v</key>'
            + b"<%s>%s</%s>" % (tag.encode(), text.encode(), tag.encode()) + b"</dict></plist>")


def same(ours, theirs):
    if isinstance(theirs, float):
        return type(ours) is float and (math.isnan(ours) and math.isnan(theirs)
                                        or struct.pack(">d", ours) == struct.pack(">d", theirs))
    return type(ours) is type(theirs) and ours == theirs


def agrees_with_plistlib(read_file, data):
    """Our reader refuses the list, or reads it as plistlib does; whether it read it."""
    try:
        ours = read_file(data)
    except ValueError as e:
        assert "cannot be decoded" in str(e), e
        return False
    theirs = plistlib.loads(data)
    assert same(ours["v"], theirs["v"]), (data, ours, theirs)
    return True


# Texts read alike by libplist and plistlib, then texts libplist reads as another value (or that
# plistlib refuses). The second half of each is refused.
SCALAR_TEXTS = {
    "integer": (["0", "-0", "+5", " 42\n", "-1", "9223372036854775807", "9223372036854775808",
                 "18446744073709551615", "-9223372036854775808", "0x1F", "0XfF", "0x8000000000000000 ",
                 "0x00000000000000000001"],
                ["", "abc", "12abc", "1.5", "1e3", "010", "08", "00", "0x", "-0x10", " 0x10", "0x_10", "1_000",
                 "18446744073709551616", "-9223372036854775809", "-18446744073709551615", "0x10000000000000000",
                 "&#49;", "\u0665", "- 5", "+-5"]),
    "date": (["2024-02-03T04:05:06Z", "2001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
              "2000-02-29T12:00:00Z", "1969-12-31T23:59:59Z", "2138-01-01T00:00:00Z \n", "2024-02-03Z",
              "2024-02-03T04Z", "2024-02-03T04:05Z"],
             ["garbage", "", "2024-02-30T00:00:00Z", "2100-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
              "2024-00-10T00:00:00Z", "2024-01-00T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T23:60:00Z",
              "2024-01-01T23:59:60Z", "0000-01-01T00:00:00Z", "10000-01-01T00:00:00Z", "2024Z", "2024-02Z",
              "2024-02-03T04:05:06", "2024-02-03T04:05:06.5Z", "2024-02-03T04:05:06+01:00", "2024-02-03t04:05:06Z",
              "2024-02-03T04:05:06z", " 2024-02-03T04:05:06Z", "2024-2-3T4:5:6Z", "2024-02-03T04:Z",
              "2024-02-03T04:05:06Zjunk"]),  # plistlib and libplist agree on the last one; nothing writes it
    "real": (["0.5", "-0.5", "+.5", "5.", "7", "1e3", "1E+03", " 1.5 ", "010.5", "0.10000000000000001", "-0.0",
              "+infinity", "-Infinity", "inf", "nan", "1e400", "4e-320"],
             ["", "abc", "1.5abc", ".", "e5", "1e", "1.5e+", "0x10", "0x1p3", "1_0.5", "nan(1)", "infinit", "1,5"]),
}


@pytest.mark.parametrize("tag", SCALAR_TEXTS)
def test_scalar_texts_are_read_as_plistlib_reads_them_or_refused(read_file, tag):
    good, bad = SCALAR_TEXTS[tag]
    assert [t for t in good if not agrees_with_plistlib(read_file, element(tag, t))] == []
    assert [t for t in bad if agrees_with_plistlib(read_file, element(tag, t))] == []


@pytest.mark.parametrize("markup", [
    b"<integer/>", b"<real/>", b"<date/>", b"<integer>1<!-- -->2</integer>", b"<integer><![CDATA[5]]></integer>",
    b"<date>2024-02-03T04:05:06Z<!-- --></date>",
])
def test_scalars_that_are_not_plain_text_are_refused(read_file, markup):
    with pytest.raises(ValueError):
        read_file(b"<plist><dict><key>v</key>" + markup + b"</dict></plist>")


def test_a_closing_tag_may_end_in_space(read_file):
    assert read_file(b"<plist><dict><key>v</key><integer >7</integer\t></dict></plist>") == {"v": 7}


def date_texts():
    numbers = [st.integers(0, 10001).map("{:04d}".format)] + [st.integers(0, 61).map("{:02d}".format)] * 5
    separators = ["-", "-", "T", ":", ":"]

    @st.composite
    def date(draw):
        parts = [draw(n) for n in numbers][:draw(st.integers(1, 6))]
        text = parts[0] + "".join(s + p for s, p in zip(separators, parts[1:]))
        return draw(st.sampled_from(["", " "])) + text + draw(st.sampled_from(["Z", "Z ", "", "z", "Zx", ".5Z"]))
    return date()


SCALARS = {
    "integer": st.one_of(st.integers(-2**65, 2**65).map(str), st.integers(0, 2**65).map(hex),
                         st.text("0123456789+-xXaF _\t", max_size=24)),
    "date": st.one_of(date_texts(), st.text("0123456789-:TZ ", max_size=24)),
    "real": st.one_of(st.floats().map(repr), st.text("0123456789.eE+-infatyNI_x ", max_size=16)),
}


@pytest.mark.parametrize("tag", SCALARS)
@settings(max_examples=settings.default.max_examples * 5)
@given(data=st.data())
def test_generated_scalar_texts_read_as_plistlib_reads_them_or_are_refused(read_file, tag, data):
    agrees_with_plistlib(read_file, element(tag, data.draw(SCALARS[tag])))


def int16(n):
    return b"\x14" + n.to_bytes(16, "big", signed=n < 0)


# (the integer object, what it holds: None when it must be refused)
BINARY_INTEGERS = {
    "2^63 as plistlib writes it": (int16(2**63), 2**63),
    "2^64-1 as plistlib writes it": (int16(2**64 - 1), 2**64 - 1),
    "5 in 16 bytes": (int16(5), 5),
    "-1 in 8 bytes": (b"\x13" + (2**64 - 1).to_bytes(8, "big"), -1),
    "-2^63 in 8 bytes": (b"\x13" + (2**63).to_bytes(8, "big"), -2**63),
    "2^64": (int16(2**64), None),
    "2^127-1": (int16(2**127 - 1), None),
    "-1 in 16 bytes": (int16(-1), None),  # libplist would keep 2^64-1
}


@pytest.mark.parametrize("case", BINARY_INTEGERS)
def test_binary_integers_are_their_value_or_refused(read_file, case):
    obj, value = BINARY_INTEGERS[case]
    data = binary_list([dictionary([1], [2]), ascii_text(b"v"), obj])
    if value is None:
        with pytest.raises(ValueError, match="beyond 64 bits"):
            read_file(data)
    else:
        assert read_file(data) == plistlib.loads(data) == {"v": value}


@pytest.mark.parametrize("fmt", [plistlib.FMT_XML, plistlib.FMT_BINARY])
def test_integers_plistlib_writes_read_back(read_file, fmt):
    values = [0, -1, 2**63 - 1, 2**63, 2**64 - 1, -2**63]
    assert read_file(plistlib.dumps({"v": values}, fmt=fmt)) == {"v": values}


def test_values_are_written_as_plistlib_and_our_reader_read_them(mux, read_file):
    values = [0, -1, 2**63 - 1, 2**63, 2**64 - 1, -2**63,
              datetime.datetime(1000, 1, 1), datetime.datetime(1969, 12, 31, 23, 59, 59),
              datetime.datetime(9999, 12, 31, 23, 59, 59)]
    refused = [(2**64, OverflowError, "does not fit in a property list"),
               (-2**63 - 1, OverflowError, "does not fit in a property list"),
               (2**200, OverflowError, "does not fit in a property list"),
               (plistlib.UID(2**63), OverflowError, "does not fit in a property list"),
               # libplist would write the year as "999", which plistlib cannot read
               (datetime.datetime(999, 12, 31, 23, 59, 59), ValueError, "years 1000 to 9999"),
               (datetime.datetime(1, 1, 1), ValueError, "years 1000 to 9999")]
    m = portbridge._Mux()
    try:
        m.request({"MessageType": "Values", "Values": values})
        for value, error, message in refused:
            with pytest.raises(error, match=message):
                m.request({"MessageType": "Values", "Values": [value]})
    finally:
        m.close()
    sent = mux.requests[-1]
    assert sent.body["Values"] == values  # as plistlib reads our XML
    assert read_file(sent.raw)["Values"] == values  # as we read it
    assert len(mux.requests) == 1


@pytest.mark.parametrize("message", [
    {"MessageType": "a\ud800b"},
    {"MessageType": "Values", "\udfff": 1},
    {"MessageType": "Values", "Values": [{"k": ["\udc80"]}]},
])
def test_texts_that_do_not_encode_are_a_value_error(mux, message):
    m = portbridge._Mux()
    try:
        with pytest.raises(UnicodeEncodeError):
            m.request(message)
    finally:
        m.close()
    assert mux.requests == []


@pytest.mark.parametrize("spoil", [
    pytest.param(lambda xml: xml.replace(b"2024-05-01T08:30:00Z", b"garbage"), id="garbage-date"),
    pytest.param(lambda xml: xml.replace(b"2024-05-01T08:30:00Z", b"2024-02-30T08:30:00Z"), id="february-30"),
    pytest.param(lambda xml: xml.replace(b"2024-05-01T08:30:00Z", b"10000-05-01T08:30:00Z"), id="year-10000"),
    pytest.param(lambda xml: xml.replace(b"<integer>7</integer>", b"<integer>abc</integer>"), id="integer-abc"),
])
def test_a_backup_whose_info_holds_a_value_that_cannot_be_decoded_reads_as_none(tmp_path, spoil):
    folder = backups.build(tmp_path / "b").folder
    info = plistlib.loads((folder / "Info.plist").read_bytes())
    xml = plistlib.dumps({**info, "Extra": 7})
    (folder / "Info.plist").write_bytes(xml)
    assert backup.read_info(folder).date == backups.DATE
    (folder / "Info.plist").write_bytes(spoil(xml))
    assert backup.read_info(folder) is None
