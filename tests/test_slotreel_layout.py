"""Thumbnail tables: constants, Layout, the trailer and table tests, slot-count detection,
the log text and the thumbnail configuration."""
import dataclasses
import plistlib
import struct

import pytest
from hypothesis import given, settings, strategies as st

from quillmarsh import slotreel as sr
from tests.thumbtables import noise, noise_table, picture_table, slot, table, trailer

BAD = b"\xff" * 28  # a trailer that no layout accepts
V4 = bytes.fromhex("00112233445546778899aabbccddeeff")  # version 4, RFC 4122 variant


def test_constants():
    assert (sr.TRAILER, sr.BLOCK_BYTES, sr.MAX_SIDE) == (28, 16, 2048)
    assert sr.OTHER_TRAILERS == (32, 36, 40, 44, 48, 52, 56, 60, 64)


def test_layout_record():
    layout = sr.Layout(7)
    assert (layout.slot_count, layout.trailer, layout.strict, layout.short_sides) == (7, 28, True, False)
    assert [f.name for f in dataclasses.fields(sr.Layout)] == ["slot_count", "trailer", "strict", "short_sides"]
    assert sr.Layout(7, 32, False, True) == sr.Layout(slot_count=7, trailer=32, strict=False, short_sides=True)
    assert {sr.Layout(7): "x"}[sr.Layout(7)] == "x"
    assert sr.Layout(7) != sr.Layout(7, short_sides=True)
    with pytest.raises(dataclasses.FrozenInstanceError):
        layout.slot_count = 8
    with pytest.raises(AttributeError):
        layout.known = False


@pytest.mark.parametrize(
    "trailer_length, strict, known", [(28, True, True), (28, False, False), (32, True, False), (64, False, False)]
)
def test_layout_known(trailer_length, strict, known):
    assert sr.Layout(3, trailer_length, strict).known is known
    assert sr.Layout(3, trailer_length, strict, short_sides=True).known is known


def test_unsupported_layout():
    assert issubclass(sr.UnsupportedLayout, RuntimeError)
    assert sr.UnsupportedLayout.__doc__ == (
        "The image cache is there, but its tables aren't laid out in any way this version knows."
    )


def test_private_layout_conversion():
    layout = sr.Layout(5, 40, False)
    assert sr._layout(layout) is layout
    assert sr._layout(12) == sr.Layout(12)


@pytest.mark.parametrize(
    "n, divisors",
    [(0, []), (1, [1]), (36, [1, 2, 3, 4, 6, 9, 12, 18, 36]), (49, [1, 7, 49]), (97, [1, 97]),
     (2**40, [2**i for i in range(41)])],
)
def test_divisors(n, divisors):
    assert sr._divisors(n) == divisors


@pytest.mark.parametrize("n, error", [(-4, ValueError), (2**64, OverflowError), ("4", TypeError)])
def test_divisors_of_what_is_no_count(n, error):
    with pytest.raises(error):
        sr._divisors(n)


TABLE = b"\x00" * 4096  # its repr would fill a message


@pytest.mark.parametrize(
    "call, named",
    [
        (lambda: sr._trailer(TABLE, "50", 1), "slot_size"),
        (lambda: sr._trailer(TABLE, 50, 1.0), "index"),
        (lambda: sr._trailer(TABLE, 50, 1, -28), "size"),
        (lambda: sr._trailer_valid(TABLE[:28], None), "slot_size"),
        (lambda: sr._trailer_valid(TABLE[:28], 100, "yes"), "strict"),
        (lambda: sr._sides(TABLE[:28], "no"), "short"),
        (lambda: sr._find({"a": TABLE}, 1, "28", True), "trailer"),
        (lambda: sr._find({"a": TABLE}, 1, 28, True, short=[]), "short"),
        (lambda: sr._random_uuid("0" * 16), "b"),
        (lambda: sr.table_names("<plist/>"), "config"),
    ],
)
def test_a_wrong_argument_type_is_named_not_shown(call, named):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value).startswith(f"{named} must be ") and "\\x00" not in str(e.value)


@pytest.mark.parametrize(
    "width, height, n", [(1, 1, 16), (4, 4, 16), (5, 4, 32), (5, 5, 64), (5, 3, 32), (2048, 2048, 4194304),
                         (2**32 - 1, 2**32 - 1, 2**64)]
)
def test_block_bytes(width, height, n):
    assert sr._block_bytes(width, height) == n


@pytest.mark.parametrize("width, height, error", [(-1, 4, ValueError), (4, 2**32, ValueError), (4.0, 4, TypeError)])
def test_block_bytes_of_sides_no_trailer_holds(width, height, error):
    with pytest.raises(error):
        sr._block_bytes(width, height)


def test_sides_in_both_forms():
    long_form = trailer(300, 200)
    short_form = trailer(300, 200, short=True)
    assert sr._sides(long_form, False) == (300, 200)
    assert sr._sides(short_form, True) == (300, 200)
    # Neither form reads as valid in the other.
    assert sr._sides(long_form, True) == (300, 0)
    assert sr._sides(short_form, False)[0] >= 65536
    with pytest.raises(ValueError):
        sr._sides(b"\x00" * 23, False)


def test_trailer_cuts_to_the_table():
    data = bytes(range(100))
    assert sr._trailer(data, 50, 1) == data[72:100]
    assert sr._trailer(data, 50, 0, 10) == data[40:50]
    # A slot past the end gives what of it lies inside; a trailer longer than the slot's end
    # stops at the table's first byte instead of wrapping round to its end.
    assert sr._trailer(data, 60, 1, 28) == data[92:100]
    assert sr._trailer(data, 60, 5, 28) == b""
    assert sr._trailer(data, 10, 0, 28) == data[:10]
    assert sr._trailer(data, 2**63, 2**63) == b""


@pytest.mark.parametrize(
    "byte6, byte8, random", [(0x4F, 0xBF, True), (0x40, 0x80, True), (0x4F, 0xC0, False), (0x5F, 0xBF, False),
                             (0x4F, 0x7F, False), (0x3F, 0xBF, False)]
)
def test_random_uuid(byte6, byte8, random):
    b = bytearray(16)
    b[6], b[8] = byte6, byte8
    assert sr._random_uuid(bytes(b)) is random


def test_random_uuid_needs_nine_bytes():
    with pytest.raises(ValueError):
        sr._random_uuid(b"\x40" * 8)


NONRANDOM = bytes(16)  # version 0: no random UUID

TRAILER_CASES = [
    # (trailer, slot_size, strict, short, valid)
    (trailer(8, 8), 200, True, False, True),
    (trailer(0, 8), 200, True, False, False),
    (trailer(8, 0), 200, True, False, False),
    (trailer(2049, 8), 10**8, True, False, False),
    (trailer(8, 2049), 10**8, True, False, False),
    (trailer(2048, 2048), 4194304 + 28, True, False, True),
    (trailer(2048, 2048), 4194304 + 27, True, False, False),
    (trailer(5, 5), 64 + 28, True, False, True),  # the blocks fill the slot exactly
    (trailer(5, 5), 64 + 27, True, False, False),
    (trailer(8, 8, rest=b"\x00\x00\x00\x01"), 200, True, False, False),
    (trailer(8, 8, short=True), 200, True, True, True),
    (trailer(8, 8, short=True, rest=b"\x01" + bytes(7)), 200, True, True, False),
    (trailer(8, 8, short=True, rest=bytes(7) + b"\x01"), 200, True, True, False),
    (trailer(8, 8, short=True), 200, True, False, False),  # 16-bit sides read as 32-bit
    (trailer(8, 8), 200, True, True, False),  # 32-bit sides read as 16-bit
    (trailer(8, 8, uid=V4, rest=b"junk"), 200, False, False, True),
    (trailer(8, 8, uid=NONRANDOM), 200, False, False, False),
    (trailer(8, 8, uid=V4, short=True, rest=b"junkjunk"), 200, False, True, True),
    (trailer(8, 8, uid=V4, length=40, rest=b"x" * 16), 200, False, False, True),
    (trailer(8, 8, uid=V4, length=40, rest=b"x" * 16), 64 + 39, False, False, False),
    (trailer(8, 8)[:23], 200, True, False, False),  # too short to hold the sides
    (b"", 200, False, True, False),
]


@pytest.mark.parametrize("t, slot_size, strict, short, valid", TRAILER_CASES)
def test_trailer_valid(t, slot_size, strict, short, valid):
    assert sr._trailer_valid(t, slot_size, strict, short) is valid


def test_trailer_valid_defaults_strict_long_sides():
    assert sr._trailer_valid(trailer(8, 8), 200)
    assert not sr._trailer_valid(trailer(8, 8, uid=V4, rest=b"junk"), 200)


def _mixed(valid, invalid, strict=True, slot_size=100):
    rest = None if strict else b"junk"
    slots = [slot(slot_size, noise(64, i), trailer(8, 8, rest=rest)) for i in range(valid)]
    slots += [slot(slot_size, noise(64, i), BAD) for i in range(invalid)]
    return table(slot_size, slots)


@pytest.mark.parametrize(
    "valid, invalid, strict, passes",
    [(10, 1, True, True), (9, 1, True, False), (1, 0, True, True), (20, 2, True, True), (20, 3, True, False),
     (2, 0, False, False), (3, 0, False, True), (30, 3, False, True), (30, 4, False, False)],
)
def test_table_test_counts(valid, invalid, strict, passes):
    data = _mixed(valid, invalid, strict)
    assert sr._looks_like_table(data, sr.Layout(valid + invalid, strict=strict)) is passes


def test_table_test_fails_without_used_slots():
    assert not sr._looks_like_table(bytes(1000), sr.Layout(10))
    # A slot that is no larger than the trailer fails at once.
    assert not sr._looks_like_table(trailer(1, 1) * 10, sr.Layout(10))


@pytest.mark.parametrize(
    "count, passes",
    [(191, False),  # fewer than 192 slots: every slot is sampled, and half are bad
     (192, True)],  # from 192 on: every second slot from slot 0, all good
)
def test_table_test_samples_large_tables(count, passes):
    slots = [slot(100, noise(64, i), trailer(8, 8) if i % 2 == 0 else BAD) for i in range(count)]
    assert sr._looks_like_table(table(100, slots), sr.Layout(count)) is passes


def test_table_test_reads_only_sampled_trailers():
    # 960 slots are sampled every 10th slot: bad trailers elsewhere go unseen.
    slots = [slot(100, noise(64, i), trailer(8, 8) if i % 10 == 0 else BAD) for i in range(960)]
    assert sr._looks_like_table(table(100, slots), sr.Layout(960))
    slots = [slot(100, noise(64, i), BAD if i % 10 == 0 else trailer(8, 8)) for i in range(960)]
    assert not sr._looks_like_table(table(100, slots), sr.Layout(960))


# Ten used slots of 100 bytes: the counts 1, 2, 5 and 10 all put trailers on slot ends.
TEN = noise_table(10, 100)


@pytest.mark.parametrize(
    "min_slots, count",
    [(1, 1), (0, 1), (-5, 1), (2, 2), (3, 5), (6, 10), (10, 10), (11, None), (None, 10)],
)
def test_find_bound_and_order(min_slots, count):
    found = sr._find({"a": TEN, "empty": b""}, min_slots, 28, True)
    assert (found.slot_count if found else None) == count
    if found:
        assert found == sr.Layout(count)


def test_find_nothing_without_content():
    assert sr._find({}, 1, 28, True) is None
    assert sr._find({"a": b"", "b": b""}, None, 28, True) is None


# Tables of three sizes sharing twelve slots; slot 3 is empty, as after a deletion.
SHARED_SIDES = [(8, 8)] * 3 + [None] + [(8, 8)] * 8


@pytest.fixture(scope="module")
def shared_tables():
    small, uids = picture_table(SHARED_SIDES, 100)
    medium, _ = picture_table([s and (16, 16) for s in SHARED_SIDES], 300, uids=uids)
    large, _ = picture_table([s and (32, 24) for s in SHARED_SIDES], 800, uids=uids)
    return {"small.ithmb": small, "medium.ithmb": medium, "large.ithmb": large}


@pytest.mark.parametrize("min_slots", [12, 1, None, 5000])
def test_detect_tables_of_several_sizes(shared_tables, min_slots):
    expected = 12 if min_slots in (12, None, 5000) else 1
    assert sr.detect_layout(shared_tables, min_slots) == sr.Layout(expected)
    assert sr.detect_slot_count(shared_tables, min_slots) == expected


def test_detect_defaults_to_a_bound_of_one(shared_tables):
    assert sr.detect_layout(shared_tables) == sr.Layout(1)


def test_detect_stops_at_a_table_that_fails(shared_tables):
    broken = dict(shared_tables, broken=noise(12 * 100, 7))
    assert sr.detect_layout(broken, 12) is None
    assert sr.detect_slot_count(broken, 12) is None


@pytest.mark.parametrize(
    "form, layout",
    [
        ({}, sr.Layout(12)),
        ({"short": True}, sr.Layout(12, 28, True, True)),
        ({"rest": b"\x01\x02\x03\x04"}, sr.Layout(12, 28, False, False)),
        ({"short": True, "rest": b"\x01" * 8}, sr.Layout(12, 28, False, True)),
        ({"length": 32, "rest": b"\xaa" * 8}, sr.Layout(12, 32, False, False)),
        ({"length": 40, "rest": b"\xaa" * 16}, sr.Layout(12, 40, False, False)),
        ({"length": 52, "short": True, "rest": b"\xaa" * 32}, sr.Layout(12, 52, False, True)),
        ({"length": 64, "rest": b"\xaa" * 40}, sr.Layout(12, 64, False, False)),
        ({"length": 64, "short": True, "rest": b"\xaa" * 44}, sr.Layout(12, 64, False, True)),
    ],
)
def test_detect_each_form_of_trailer(form, layout):
    # Pictures fill their slots but for a few bytes, as on a phone.
    tables = {"a": noise_table(12, 130, **form), "b": noise_table(12, 260, side=(12, 16), **form)}
    assert sr.detect_layout(tables, 12) == layout
    assert sr.detect_layout(tables, None) == layout


def test_detect_prefers_the_known_trailer():
    # Random UUIDs and a zero rest fit both the strict and the lenient test: strict wins.
    data = noise_table(12, 100)
    assert sr.detect_layout({"a": data}, 12).known


def test_detect_gives_none_for_noise():
    assert sr.detect_layout({"a": noise(4096, 1), "b": noise(8192, 2)}, 1) is None


@pytest.mark.parametrize("tables", [{}, {"a": b""}, {"a": b"", "b": b""}])
def test_detect_empty(tables):
    assert sr.detect_layout(tables, 1) is None
    assert sr.detect_slot_count(tables, None) is None


def test_describe():
    ten = bytes(range(10))
    big = bytes(range(200))
    text = sr.describe({"a.ithmb": ten, "empty.ithmb": b"", "big.ithmb": big}, 7)
    assert text == (
        "min_slots=7 gcd=10; "
        "a.ithmb: 10 bytes, head 00010203040506070809, tail 00010203040506070809; "
        "empty.ithmb: 0 bytes, head , tail ; "
        f"big.ithmb: 200 bytes, head {big[:32].hex()}, tail {big[-96:].hex()}"
    )


@pytest.mark.parametrize(
    "tables, min_slots, text",
    [
        ({}, 1, "min_slots=1 gcd=0"),
        ({"x": b""}, None, "min_slots=None gcd=0; x: 0 bytes, head , tail "),
        ({"a": b"\xab" * 12, "b": b"\xcd" * 18}, -3,
         "min_slots=-3 gcd=6; a: 12 bytes, head " + "ab" * 12 + ", tail " + "ab" * 12
         + "; b: 18 bytes, head " + "cd" * 18 + ", tail " + "cd" * 18),
        ({"Fotos-\u00e9\ud800": b"\x00"}, 2**70, f"min_slots={2**70} gcd=1; Fotos-\u00e9\ud800: 1 bytes, head 00, tail 00"),
    ],
)
def test_describe_cases(tables, min_slots, text):
    assert sr.describe(tables, min_slots) == text


@pytest.mark.parametrize("fmt", [plistlib.FMT_XML, plistlib.FMT_BINARY])
def test_table_names_both_encodings(fmt):
    config = plistlib.dumps(
        {"PLThumbnailManagerThumbnailFormatsKey": [5005, "3303", 4031, True, 1.5], "Other": 1}, fmt=fmt
    )
    assert sr.table_names(config) == ["5005.ithmb", "3303.ithmb", "4031.ithmb", "True.ithmb", "1.5.ithmb"]


def test_table_names_without_the_key():
    assert sr.table_names(plistlib.dumps({"Version": 3})) == []


@pytest.mark.parametrize(
    "config, error",
    [
        (b"", ValueError),
        (b"no property list", ValueError),
        (b"bplist00\x00\x01", ValueError),
        (plistlib.dumps([1, 2]), ValueError),  # a top level that is no dictionary
        (plistlib.dumps("text"), ValueError),
        (plistlib.dumps({"PLThumbnailManagerThumbnailFormatsKey": "5005"}), ValueError),
        ("<plist/>", TypeError),
        (None, TypeError),
    ],
)
def test_table_names_errors(config, error):
    with pytest.raises(error):
        sr.table_names(config)


TABLE_FUNCTIONS = [
    lambda t: sr.detect_layout(t, 1),
    lambda t: sr.detect_slot_count(t),
    lambda t: sr.describe(t, None),
    lambda t: sr.order_tables(t, 4),
    lambda t: sr._find(t, 1, 28, True),
]


@pytest.mark.parametrize("call", TABLE_FUNCTIONS)
@pytest.mark.parametrize(
    "tables", [[("a", b"")], {"a": bytearray(8)}, {"a": "text"}, {"a": None}, {b"a": b""}, {1: b""}]
)
def test_tables_of_other_kinds(call, tables):
    with pytest.raises(TypeError):
        call(tables)


@pytest.mark.parametrize("min_slots", ["3", 2.5, b"1"])
def test_min_slots_must_be_an_integer(min_slots):
    with pytest.raises(TypeError):
        sr.detect_layout({"a": TEN}, min_slots)
    with pytest.raises(TypeError):
        sr.describe({"a": TEN}, min_slots)


def test_huge_min_slots_leaves_it_to_the_tables():
    assert sr.detect_layout({"a": TEN}, 2**80) == sr.Layout(10)


@pytest.mark.parametrize(
    "layout, error",
    [(sr.Layout(0), ZeroDivisionError), (0, ZeroDivisionError), (sr.Layout(-1), ValueError),
     (sr.Layout(4, -28), ValueError), ("4", TypeError), (4.0, TypeError)],
)
def test_bad_layouts(layout, error):
    with pytest.raises(error):
        sr._looks_like_table(TEN, layout)


def test_huge_layouts_find_nothing():
    assert not sr._looks_like_table(TEN, sr.Layout(2**80))
    assert not sr._looks_like_table(TEN, sr.Layout(10, 2**80))


@settings(max_examples=settings.default.max_examples * 3, deadline=None)
@given(
    st.lists(st.binary(max_size=600), max_size=3),
    st.one_of(st.none(), st.integers(-3, 700)),
)
def test_any_tables(contents, min_slots):
    tables = {f"t{i}": data for i, data in enumerate(contents)}
    found = sr.detect_layout(tables, min_slots)
    assert isinstance(sr.describe(tables, min_slots), str)
    if found is None:
        return
    for data in contents:
        if data:
            assert len(data) % found.slot_count == 0
            assert sr._looks_like_table(data, found)


@settings(max_examples=settings.default.max_examples * 2, deadline=None)
@given(
    st.integers(1, 40),
    st.integers(29, 200),
    st.lists(st.tuples(st.integers(0, 3000), st.integers(0, 3000)), min_size=1, max_size=40),
    st.booleans(),
    st.binary(max_size=8),
)
def test_planted_trailers(count, slot_size, sides, short, stray):
    # Trailers of any sides, fitting their slots or not, some with stray bytes after the sides,
    # and stray bytes after the last slot.
    rest_length = 8 if short else 4
    slots = []
    for i in range(count):
        w, h = sides[i % len(sides)]
        rest = stray[:rest_length].ljust(rest_length, b"\x00") if i % 3 == 0 else None
        slots.append(slot(slot_size, b"", trailer(min(w, 65535), min(h, 65535), short=short, rest=rest)))
    data = table(slot_size, slots) + stray
    found = sr.detect_layout({"a": data}, count)
    if found is None:
        return
    assert len(data) % found.slot_count == 0
    size = len(data) // found.slot_count
    for s in sr.iter_slots(data, found):
        assert len(s.blocks) == sr._block_bytes(s.width, s.height) <= size - found.trailer
