"""The step budget and the JPEG and PNG structure walkers of quillmarsh.carve."""
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillmarsh import carve

BIG = 10**9


@pytest.mark.parametrize("steps", [0, 1, 3])
def test_budget_allows_exactly_its_steps(steps):
    budget = carve._Budget(steps)
    assert budget.left == steps
    assert [budget.spend() for _ in range(steps + 2)] == [True] * steps + [False, False]
    assert budget.left == -2


# (bytes from the signature on, end relative to the signature or None, steps the walk spends)
JPEG_CASES = {
    "bare end of image": (b"\xff\xd8\xff\xd9", 4, 1),
    "fill bytes": (b"\xff\xd8\xff\xff\xff\xd9", 6, 3),
    "segment skipped": (b"\xff\xd8\xff\xe1\x00\x04ab\xff\xd9", 10, 2),
    "length 0": (b"\xff\xd8\xff\xe0\x00\x00\xff\xd9", None, 1),
    "length 1": (b"\xff\xd8\xff\xe0\x00\x01\xff\xd9", None, 1),
    "second start of image": (b"\xff\xd8\xff\xd8\xff\xd9", None, 1),
    "start of image inside a segment": (b"\xff\xd8\xff\xe0\x00\x06\xff\xd8\xff\xd8\xff\xd9", 12, 2),
    "restart and TEM outside a scan": (b"\xff\xd8\xff\xd0\xff\x01\xff\xd9", 8, 3),
    "marker byte not FF": (b"\xff\xd8\xff\xe0\x00\x02\x00\xff\xd9", None, 2),
    "segment runs past the end": (b"\xff\xd8\xff\xe0\x00\x10abc\xff\xd9", None, 1),
    "cut off after a marker": (b"\xff\xd8\xff\xe0", None, 1),
    "no second marker byte": (b"\xff\xd8\xff", None, 0),
    # Entropy-coded data: FF 00 and FF D0-D7 are data, FF FF hands over to the second FF.
    "scan data": (b"\xff\xd8\xff\xda\x00\x02\x11\xff\x00\x22\xff\xd3\x33\xff\xff\xd9", 16, 6),
    "end of image right after scan data": (b"\xff\xd8\xff\xda\x00\x02\x11\x22\xff\xd9", 10, 3),
    "scan data without FF": (b"\xff\xd8\xff\xda\x00\x02\x11\x22\x33", None, 2),
    "scan data ends on FF": (b"\xff\xd8\xff\xda\x00\x02\x11\x22\xff", None, 2),
    "scan header runs past the end": (b"\xff\xd8\xff\xda\x00\x09\x11", None, 2),
    "second scan": (b"\xff\xd8\xff\xda\x00\x02\x11\xff\xda\x00\x03\x00\x22\xff\xd9", 15, 5),
}


def embed(body, pad=7):
    """The body at offset `pad` among other bytes, followed by an end of image and an IEND
    chunk beyond `limit` that a walk must not reach."""
    trailer = b"\xff\xd9\x00\x00\x00\x00IEND\x00\x00\x00\x00" * 2
    buf = b"\x00" * pad + body + trailer
    return buf, pad, pad + len(body)


@pytest.mark.parametrize("body, end, steps", JPEG_CASES.values(), ids=JPEG_CASES.keys())
@pytest.mark.parametrize("pad", [0, 7])
def test_jpeg_walk(body, end, steps, pad):
    buf, start, limit = embed(body, pad)
    budget = carve._Budget(BIG)
    assert carve._jpeg_end(buf, start, limit, budget) == (None if end is None else start + end)
    assert BIG - budget.left == steps


def png_chunk(kind, data=b"", length=None):
    # The CRC is left wrong on purpose: the walk never reads it.
    return struct.pack(">I", len(data) if length is None else length) + kind + data + b"\xde\xad\xbe\xef"


PNG = carve.PNG_SIGNATURE
IHDR = png_chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0))
PNG_CASES = {
    "header, data, end": (PNG + IHDR + png_chunk(b"IDAT", b"xyz") + png_chunk(b"IEND"), True, 3),
    "order and names of chunks ignored": (PNG + png_chunk(b"zzzz", b"1") + IHDR + png_chunk(b"IEND"), True, 3),
    "data inside IEND": (PNG + IHDR + png_chunk(b"IEND", b"tail"), True, 2),
    "length 2^32 - 1": (PNG + png_chunk(b"IHDR", length=0xFFFFFFFF) + png_chunk(b"IEND"), False, 1),
    "cut off before IEND": (PNG + IHDR + png_chunk(b"IDAT", b"xyz"), False, 2),
    "IEND runs past the end": (PNG + IHDR + png_chunk(b"IEND", length=1), False, 2),
    "chunk runs past the end": (PNG + png_chunk(b"IDAT", length=40) + png_chunk(b"IEND"), False, 1),
    "signature only": (PNG, False, 0),
}


@pytest.mark.parametrize("body, complete, steps", PNG_CASES.values(), ids=PNG_CASES.keys())
@pytest.mark.parametrize("pad", [0, 7])
def test_png_walk(body, complete, steps, pad):
    buf, start, limit = embed(body, pad)
    budget = carve._Budget(BIG)
    # A complete picture is the whole body: its IEND ends exactly at limit.
    assert carve._png_end(buf, start, limit, budget) == (limit if complete else None)
    assert BIG - budget.left == steps


WALKS = [(carve._jpeg_end, body, steps) for body, end, steps in JPEG_CASES.values() if end] + [
    (carve._png_end, body, steps) for body, complete, steps in PNG_CASES.values() if complete
]


@pytest.mark.parametrize("walk, body, steps", WALKS)
def test_walk_with_exactly_its_steps(walk, body, steps):
    exact = carve._Budget(steps)
    assert walk(body, 0, len(body), exact) == len(body)
    assert exact.left == 0
    short = carve._Budget(steps - 1)
    assert walk(body, 0, len(body), short) is None
    assert short.left == -1


def test_walk_with_no_steps_left():
    budget = carve._Budget(0)
    assert carve._jpeg_end(b"\xff\xd8\xff\xd9", 0, 4, budget) is None
    assert budget.left == -1


def test_end_of_image_against_limit():
    body = b"\xff\xd8\xff\xd9\xff\xd9"
    assert carve._jpeg_end(body, 0, 4, carve._Budget(BIG)) == 4
    assert carve._jpeg_end(body, 0, 3, carve._Budget(BIG)) is None


@pytest.mark.parametrize("walk", [carve._jpeg_end, carve._png_end])
@pytest.mark.parametrize(
    "buf, start, limit, error",
    [
        (b"\xff\xd8\xff\xd9", 0, 5, ValueError),
        (b"\xff\xd8\xff\xd9", -1, 4, ValueError),
        (b"\xff\xd8\xff\xd9", 0, -1, ValueError),
        ("\xff\xd8\xff\xd9", 0, 4, TypeError),
    ],
)
def test_walk_rejects_bad_arguments(walk, buf, start, limit, error):
    with pytest.raises(error):
        walk(buf, start, limit, carve._Budget(BIG))


def test_walk_start_beyond_limit_gives_none():
    assert carve._jpeg_end(b"\xff\xd8\xff\xd9", 3, 4, carve._Budget(BIG)) is None
    assert carve._png_end(PNG_CASES["header, data, end"][0], 100, 20, carve._Budget(BIG)) is None


# Independent models of both walks, step for step, against which the native walks are checked
# on inputs made of the bytes that steer them.
def model_jpeg(buf, start, limit, budget):
    i = start + 2
    while i + 2 <= limit:
        if not budget.spend():
            return None
        if buf[i] != 0xFF:
            return None
        marker = buf[i + 1]
        if marker == 0xFF:
            i += 1
            continue
        if marker == 0xD9:
            return i + 2
        if i + 4 > limit or marker == 0xD8:
            return None
        if 0xD0 <= marker <= 0xD7 or marker == 0x01:
            i += 2
            continue
        length = int.from_bytes(buf[i + 2 : i + 4], "big")
        if length < 2:
            return None
        i += 2 + length
        if marker == 0xDA:
            while True:
                if not budget.spend():
                    return None
                j = buf.find(b"\xff", i, limit)
                if j == -1 or j + 1 >= limit:
                    return None
                nxt = buf[j + 1]
                if nxt == 0 or 0xD0 <= nxt <= 0xD7:
                    i = j + 2
                elif nxt == 0xFF:
                    i = j + 1
                else:
                    i = j
                    break
    return None


def model_png(buf, start, limit, budget):
    i = start + 8
    while i + 12 <= limit:
        if not budget.spend():
            return None
        length = int.from_bytes(buf[i : i + 4], "big")
        if length > limit:
            return None
        chunk = buf[i + 4 : i + 8]
        i += 12 + length
        if chunk == b"IEND":
            return i if i <= limit else None
    return None


class ModelBudget:
    def __init__(self, steps):
        self.left = steps

    def spend(self):
        self.left -= 1
        return self.left >= 0


steering = st.lists(
    st.one_of(
        st.sampled_from([b"\xff", b"\x00", b"\xd8", b"\xd9", b"\xda", b"\xd3", b"\x01", b"\xe1", b"IEND"]),
        st.binary(max_size=6),
        st.integers(0, 40).map(lambda n: n.to_bytes(2, "big")),
        st.integers(0, 60).map(lambda n: n.to_bytes(4, "big")),
    ),
    max_size=40,
).map(b"".join)


@settings(max_examples=settings.default.max_examples * 4, deadline=None)
@given(body=steering, cut=st.integers(0, 8), steps=st.integers(0, 30))
def test_walks_match_their_models(body, cut, steps):
    for signature, walk, model in [
        (carve.JPEG_SIGNATURE, carve._jpeg_end, model_jpeg),
        (carve.PNG_SIGNATURE, carve._png_end, model_png),
    ]:
        buf = b"\x00" + signature + body
        limit = max(0, len(buf) - cut)
        native, reference = carve._Budget(steps), ModelBudget(steps)
        assert walk(buf, 1, limit, native) == model(buf, 1, limit, reference)
        assert native.left == reference.left
