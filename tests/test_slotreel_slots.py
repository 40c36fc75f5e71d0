"""Thumbnail slots: the walk over a table, decoding previews, ordering tables."""
import dataclasses
import threading

import pytest
from PIL import Image

from quillmarsh import slotreel as sr
from tests.thumbtables import (
    encoded, noise, noise_table, picture_table, slot, table, tool_decoding, trailer)

BAD = b"\xff" * 28


def test_slot_record():
    s = sr.Slot(3, "UUID", 5, 4, b"x" * 32)
    assert [f.name for f in dataclasses.fields(sr.Slot)] == ["index", "uuid", "width", "height", "blocks"]
    assert s == sr.Slot(index=3, uuid="UUID", width=5, height=4, blocks=b"x" * 32)
    s.index = 4
    assert s.index == 4
    with pytest.raises(TypeError):
        sr.Slot(3, "UUID", 5, 4)


def test_walk_skips_empty_and_invalid_slots():
    uid = bytes(range(0, 256, 17))  # 00 11 22 ... FF
    blocks = noise(64, 1)
    slots = [
        None,
        slot(100, blocks, trailer(8, 8, uid=uid)),
        slot(100, noise(64, 2), BAD),
        None,
        slot(100, noise(64, 3), trailer(5, 3)),
    ]
    records = list(sr.iter_slots(table(100, slots), 5))
    assert [r.index for r in records] == [1, 4]
    first = records[0]
    assert first == sr.Slot(1, "00112233-4455-6677-8899-AABBCCDDEEFF", 8, 8, blocks)
    assert (records[1].width, records[1].height, records[1].blocks) == (5, 3, noise(64, 3)[:32])


def test_walk_by_count_is_the_default_layout():
    data = noise_table(6, 100)
    assert list(sr.iter_slots(data, 6)) == list(sr.iter_slots(data, sr.Layout(6)))
    # The same bytes read as 16-bit sides or lenient trailers give nothing.
    assert list(sr.iter_slots(data, sr.Layout(6, short_sides=True))) == []


@pytest.mark.parametrize(
    "form, layout",
    [
        ({"short": True}, sr.Layout(6, 28, True, True)),
        ({"rest": b"\x01\x02\x03\x04"}, sr.Layout(6, 28, False)),
        ({"length": 40, "rest": b"\xaa" * 16}, sr.Layout(6, 40, False)),
        ({"length": 64, "short": True, "rest": b"\xaa" * 44}, sr.Layout(6, 64, False, True)),
    ],
)
def test_walk_other_layouts(form, layout):
    data = noise_table(6, 200, side=(6, 10), empty={2}, **form)
    records = list(sr.iter_slots(data, layout))
    assert [(r.index, r.width, r.height) for r in records] == [(i, 6, 10) for i in (0, 1, 3, 4, 5)]
    assert all(r.blocks == noise(96, r.index) for r in records)


def test_walk_ignores_bytes_after_the_last_slot():
    data = noise_table(10, 100)
    assert list(sr.iter_slots(data + b"\xff" * 9, 10)) == list(sr.iter_slots(data, 10))


@pytest.mark.parametrize("data, layout", [(b"", 5), (trailer(1, 1) * 4, 4), (noise_table(4, 100), 2**70),
                                          (noise_table(4, 100), sr.Layout(4, 100))])
def test_walk_of_slots_no_larger_than_the_trailer(data, layout):
    assert list(sr.iter_slots(data, layout)) == []


def test_walk_is_lazy():
    # Nothing is examined, not even the arguments, until the first record is asked for.
    walk = sr.iter_slots(b"\x00" * 100, 0)
    with pytest.raises(ZeroDivisionError):
        next(walk)
    assert list(walk) == []  # a walk that failed stays ended
    walk = sr.iter_slots(bytearray(100), 4)
    with pytest.raises(TypeError):
        next(walk)

    data = noise_table(4, 100)
    walk = sr.iter_slots(data, 4)
    assert iter(walk) is walk
    assert next(walk).index == 0
    assert [r.index for r in walk] == [1, 2, 3]
    with pytest.raises(StopIteration):
        next(walk)


def test_walk_records_are_independent():
    data = noise_table(3, 100)
    a = list(sr.iter_slots(data, 3))
    a[0].width = 99
    assert list(sr.iter_slots(data, 3))[0].width == 8


@pytest.mark.parametrize("sides", [(1, 1), (4, 4), (5, 5), (5, 3), (7, 9), (120, 90), (120, 120), (33, 2)])
def test_decode_matches_the_astc_tool(sides):
    blocks, pixels = encoded(*sides, seed=sum(sides))
    data, uids = picture_table([sides, None], len(blocks) + 40, seed=sum(sides))
    (record,) = sr.iter_slots(data, 2)
    assert record.blocks == blocks
    p = sr.decode(record)
    assert (p.width, p.height, p.size, p.mode) == (*sides, sides, "RGB")
    assert p.tobytes() == pixels


def test_decode_block_counts():
    assert len(encoded(5, 5)[0]) == 64
    assert len(encoded(5, 3)[0]) == 32


def test_decode_junk_blocks_like_the_tool():
    junk = noise(16 * 6, 5)
    assert sr.decode(sr.Slot(0, "", 9, 7, junk)).tobytes() == tool_decoding(junk, 9, 7)


def test_decode_uses_only_the_picture_blocks():
    blocks, pixels = encoded(7, 9)
    assert sr.decode(sr.Slot(0, "", 7, 9, blocks + b"\xff" * 40)).tobytes() == pixels
    assert sr.decode(sr.Slot(0, "", 7, 9, bytearray(blocks))).tobytes() == pixels


def test_picture_reaches_pillow_through_its_buffer():
    blocks, pixels = encoded(37, 21, seed=3)
    p = sr.decode(sr.Slot(0, "", 37, 21, blocks))
    view = memoryview(p)
    assert view.readonly and view.nbytes == 37 * 21 * 3 and view.tobytes() == pixels
    img = Image.frombuffer(p.mode, p.size, p)
    assert img.mode == "RGB" and img.size == (37, 21) and img.tobytes() == pixels
    assert "37x21" in repr(p)
    with pytest.raises(TypeError):
        type(p)()


@pytest.mark.parametrize(
    "width, height, blocks, error",
    [
        (0, 4, b"\x00" * 16, ValueError),
        (4, -1, b"\x00" * 16, ValueError),
        (2**32, 1, b"\x00" * 16, ValueError),
        (5, 5, b"\x00" * 63, ValueError),
        (2**32 - 1, 2**32 - 1, b"", ValueError),
        (4, 4, None, TypeError),
        (4, 4, "text" * 4, TypeError),
        (4.0, 4, b"\x00" * 16, TypeError),
    ],
)
def test_decode_bad_slots(width, height, blocks, error):
    with pytest.raises(error):
        sr.decode(sr.Slot(0, "", width, height, blocks))


def test_decode_from_many_threads():
    # Each thread decodes with a context of its own; shared contexts corrupt the output.
    pictures = [encoded(24 + i, 20 + i, seed=i) for i in range(8)]
    failures = []

    def work(k):
        for n in range(40):
            blocks, pixels = pictures[(k + n) % len(pictures)]
            w, h = 24 + (k + n) % len(pictures), 20 + (k + n) % len(pictures)
            if sr.decode(sr.Slot(0, "", w, h, blocks)).tobytes() != pixels:
                failures.append((k, n))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads) and failures == []


def _shapes_table(slot_size, sides):
    slots = [None if s is None else slot(slot_size, noise(16, i), trailer(*s)) for i, s in enumerate(sides)]
    return table(slot_size, slots)


def test_order_tables():
    tables = {
        "empty": b"",
        "one-shape-large": _shapes_table(400, [(4, 4)] * 6),
        "shapes-small": _shapes_table(100, [(4, 4), (3, 4)] * 3),
        "shapes-large": _shapes_table(200, [None, (4, 4), None, (4, 2), (4, 4), None]),
        "one-shape-small": _shapes_table(50, [(4, 4)] * 6),
        "shapes-small-too": _shapes_table(100, [(1, 1)] * 5 + [(2, 2)]),
    }
    assert sr.order_tables(tables, 6) == [
        "shapes-large", "shapes-small", "shapes-small-too", "one-shape-large", "one-shape-small", "empty"]
    assert sr.order_tables(tables, sr.Layout(6)) == sr.order_tables(tables, 6)


def test_order_tables_looks_at_200_used_slots():
    # A second shape only in the 201st used slot is not seen; in the 200th it is.
    late = _shapes_table(60, [None] * 5 + [(4, 4)] * 200 + [(8, 2)])
    early = _shapes_table(60, [None] * 6 + [(4, 4)] * 199 + [(8, 2)])
    small = _shapes_table(50, [(4, 4), (2, 2)] + [None] * 204)
    assert sr.order_tables({"late": late, "small": small}, 206) == ["small", "late"]
    assert sr.order_tables({"early": early, "small": small}, 206) == ["early", "small"]


def test_order_tables_edge_cases():
    assert sr.order_tables({}, 0) == []
    with pytest.raises(ZeroDivisionError):
        sr.order_tables({"a": b""}, 0)
    with pytest.raises(ZeroDivisionError):
        sr.order_tables({"a": b""}, sr.Layout(0))
