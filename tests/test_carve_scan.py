"""Candidates, the decoding test and the carving scan of quillmarsh.carve."""
import bisect
import io
import mmap
import random
import struct
import sys
import threading
import zlib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from PIL import Image

from quillmarsh import carve
from quillmarsh.carve import CarvedImage

PNG_SIG = carve.PNG_SIGNATURE


# ---- pictures ----


def noise(size, mode="RGB", seed=0):
    bands = {"RGB": 3, "L": 1, "P": 1, "RGBA": 4}[mode]
    im = Image.frombytes(mode, size, random.Random(seed).randbytes(size[0] * size[1] * bands))
    if mode == "P":
        im.putpalette(random.Random(seed + 1).randbytes(768))
    return im


def jpeg(size, seed=0, **options):
    out = io.BytesIO()
    noise(size, seed=seed).save(out, "JPEG", **options)
    return out.getvalue()


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def chunks(png):
    i, out = 8, []
    while i < len(png):
        (n,) = struct.unpack(">I", png[i : i + 4])
        out.append((png[i + 4 : i + 8], png[i + 8 : i + 8 + n]))
        i += 12 + n
    return out


def png(size, mode="RGB", seed=0, idat_chunks=1, extra=()):
    """A PNG whose image data is cut into `idat_chunks` chunks; `extra` chunks go before IEND."""
    out = io.BytesIO()
    noise(size, mode, seed).save(out, "PNG")
    parts = chunks(out.getvalue())
    data = b"".join(d for k, d in parts if k == b"IDAT")
    step = -(-len(data) // idat_chunks)
    idats = [chunk(b"IDAT", data[i : i + step]) for i in range(0, len(data), step)]
    head = [chunk(k, d) for k, d in parts if k not in (b"IDAT", b"IEND")]
    return PNG_SIG + b"".join(head + idats + list(extra)) + chunk(b"IEND", b"")


def raw_png(width, height, rows, depth=8, colour=0, interlace=0):
    """A PNG from already filtered rows (or, for interlace 1, filtered pass rows)."""
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    return PNG_SIG + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def interlaced_rows(width, height, passes=7):
    """Filtered grey rows of the first `passes` Adam7 passes of a width x height picture."""
    rows = b""
    for x0, y0, dx, dy in ADAM7[:passes]:
        w = len(range(x0, width, dx))
        if w:
            rows += (b"\x00" + bytes(range(w))) * len(range(y0, height, dy))
    return rows


def with_thumbnail(outer, thumb):
    """`outer` with an EXIF segment holding `thumb` as its IFD1 thumbnail, right after SOI."""
    ifd1 = struct.pack("<HHHII", 2, 0x0201, 4, 1, 44) + struct.pack("<HHII", 0x0202, 4, 1, len(thumb)) + b"\0" * 4
    tiff = b"II*\x00" + struct.pack("<I", 8) + struct.pack("<HI", 0, 14) + ifd1 + thumb
    app1 = b"Exif\x00\x00" + tiff
    return outer[:2] + b"\xff\xe1" + struct.pack(">H", len(app1) + 2) + app1 + outer[2:]


def damaged(picture):
    """A JPEG whose first scan names a component the frame lacks: the walk still ends at its
    end-of-image marker, the decoder fails. (Damaged entropy-coded data alone would only make
    it warn.)"""
    sos = picture.index(b"\xff\xda")
    out = bytearray(picture)
    out[sos + 5] = 0x7F
    return bytes(out)


def garbled_scan(picture):
    """A JPEG whose entropy-coded data is all zero bytes: the decoder only warns."""
    data = picture.index(b"\xff\xda") + 20
    return picture[:data] + bytes(len(picture) - data - 2) + b"\xff\xd9"


def claimed_size(picture, width, height):
    """A JPEG whose frame header claims another size."""
    sof = picture.index(b"\xff\xc0")
    return picture[: sof + 5] + struct.pack(">HH", height, width) + picture[sof + 9 :]


def with_scans(picture, total):
    """A progressive JPEG with its first scan repeated until it has `total` scans: the decoder
    only warns about the repeats, but each is a pass over the whole picture."""
    first = picture.index(b"\xff\xda")
    scan = picture[first : picture.index(b"\xff\xda", first + 2)]
    return picture[:-2] + scan * (total - picture.count(b"\xff\xda")) + picture[-2:]


def gif(size):
    out = io.BytesIO()
    noise(size).save(out, "GIF")
    return out.getvalue()


def random_bytes(n, seed=1):
    data = random.Random(seed).randbytes(n)
    assert b"\xff\xd8\xff" not in data and PNG_SIG not in data
    return data


def ff_dense(n, seed=2):
    r = random.Random(seed)
    return bytes(r.choice(b"\xff\xff\xff\xd8\xd9\xda\x00\x01\xd0") for _ in range(n))


def false_signatures(n, seed=3):
    r = random.Random(seed)
    pieces = [
        carve.JPEG_SIGNATURE,
        carve.JPEG_SIGNATURE + b"\xe0\x00\x10JFIF",
        carve.JPEG_SIGNATURE + b"\xd9",  # walks to an end, decodes to nothing
        PNG_SIG,
        PNG_SIG + b"\x00\x00\x00\x0dIHDR",
        PNG_SIG + b"\xff\xff\xff\xf0IDAT",
    ]
    out = b""
    while len(out) < n:
        out += r.choice(pieces) + r.randbytes(r.randrange(20))
    return out


# ---- constants and the record ----


def test_constants():
    assert carve.PNG_SIGNATURE == bytes.fromhex("89504E470D0A1A0A")
    assert carve.JPEG_SIGNATURE == b"\xff\xd8\xff"
    assert (carve.MAX_IMAGE_BYTES, carve.MAX_STEPS, carve.CHECK_EVERY, carve.MAX_PIXELS) == (
        67108864, 20000000, 4096, 50000000)
    assert carve.FORMATS == ("JPEG", "PNG")


def test_documentation():
    assert carve.__doc__ == "Byte-level carving: find JPEG and PNG images embedded anywhere inside a file."
    assert carve.find_images.__doc__ == (
        "Return every decodable image inside `buf` (bytes or mmap), outermost first.")
    assert carve._hits.__doc__ == (
        "Signature positions in file order, found as we go rather than all collected up front.")


def test_carved_image_is_a_mutable_record():
    record = CarvedImage(5, b"xy", "png", 3, 4)
    assert record == CarvedImage(offset=5, data=b"xy", kind="png", width=3, height=4)
    assert record != CarvedImage(5, b"xy", "jpg", 3, 4)
    record.width = 9
    assert record.width == 9
    with pytest.raises(TypeError):
        CarvedImage(5, b"xy", "png", 3)


# ---- candidates ----


def test_hits_in_file_order_overlaps_included():
    buf = b"ab" + PNG_SIG + b"\xff\xd8\xff\xd8\xff" + b"x" + PNG_SIG + carve.JPEG_SIGNATURE
    assert list(carve._hits(buf)) == [(2, "png"), (10, "jpg"), (12, "jpg"), (16, "png"), (24, "jpg")]
    assert list(carve._hits(b"")) == []


def test_hits_search_only_when_asked():
    buf = bytearray(64)
    buf[10:13] = carve.JPEG_SIGNATURE
    hits = carve._hits(buf)
    assert iter(hits) is hits
    buf[0:3] = carve.JPEG_SIGNATURE  # before the first request: seen
    assert next(hits) == (0, "jpg")
    buf[40:48] = PNG_SIG
    buf[30:33] = carve.JPEG_SIGNATURE
    # The PNG search ran at the first request and is not repeated; the JPEG one goes on from 1.
    assert list(hits) == [(10, "jpg"), (30, "jpg")]
    with pytest.raises(StopIteration):
        next(hits)


def test_hits_reject_non_buffers():
    with pytest.raises(TypeError):
        carve._hits("text")


# ---- the decoding test ----

BIG_PNG_ROWS = (b"\x00" + b"\x00" * 1250) * 5000  # 1-bit grey rows of 10000 pixels

DECODE_CASES = {
    "baseline JPEG": (jpeg((64, 50)), 48, (64, 50)),
    "progressive JPEG": (jpeg((50, 64), progressive=True), 48, (50, 64)),
    "JPEG with a thumbnail": (with_thumbnail(jpeg((80, 60)), jpeg((20, 15), seed=5)), 48, (80, 60)),
    "RGB PNG, several IDAT": (png((60, 50), idat_chunks=4), 48, (60, 50)),
    "grey PNG": (png((50, 50), "L"), 48, (50, 50)),
    "palette PNG": (png((50, 50), "P"), 48, (50, 50)),
    "RGBA PNG": (png((50, 50), "RGBA"), 48, (50, 50)),
    "interlaced PNG": (raw_png(50, 49, interlaced_rows(50, 49), interlace=1), 0, (50, 49)),
    "interlaced PNG without its last pass": (raw_png(50, 49, interlaced_rows(50, 49, 6), interlace=1), 0, None),
    "PNG short of rows": (raw_png(20, 20, (b"\x00" + bytes(20)) * 19), 0, None),
    "PNG cut off": (png((50, 50))[:-40], 0, None),
    "PNG with a wrong IDAT CRC": (png((50, 50))[:-16] + b"\0\0\0\0" + png((50, 50))[-12:], 0, None),
    "47 x 1000": (png((47, 1000), "L"), 48, None),
    "48 x 48": (jpeg((48, 48)), 48, (48, 48)),
    "1 x 1 with min_side 0": (jpeg((1, 1)), 0, (1, 1)),
    "1 x 1 with min_side 2": (jpeg((1, 1)), 2, None),
    "JPEG that fails to decode": (damaged(jpeg((64, 64))), 0, None),
    "JPEG with garbled scan data": (garbled_scan(jpeg((64, 64))), 0, (64, 64)),
    "PNG of 10000 x 5000 pixels": (raw_png(10000, 5000, BIG_PNG_ROWS, depth=1), 0, (10000, 5000)),
    "PNG header of 10000 x 5001 pixels": (
        raw_png(10000, 5001, BIG_PNG_ROWS + b"\x00" * 1251, depth=1), 0, None),
    "JPEG header of 10000 x 5001 pixels": (claimed_size(jpeg((64, 64)), 10000, 5001), 0, None),
    "JPEG header of 100 x 80 over 64 x 64 data": (claimed_size(jpeg((64, 64)), 100, 80), 0, (100, 80)),
    "progressive JPEG of 500 scans": (with_scans(jpeg((64, 64), progressive=True), 500), 0, (64, 64)),
    "progressive JPEG of 501 scans": (with_scans(jpeg((64, 64), progressive=True), 501), 0, None),
    "GIF": (gif((50, 50)), 0, None),
    "bare signatures": (carve.JPEG_SIGNATURE + PNG_SIG, 0, None),
    "empty": (b"", 0, None),
}


@pytest.mark.parametrize("data, min_side, dims", DECODE_CASES.values(), ids=DECODE_CASES.keys())
def test_decodes(data, min_side, dims):
    assert carve._decodes(data, min_side) == dims


# ---- the scan ----


class Counter:
    def __init__(self, raise_at=None):
        self.calls = 0
        self.raise_at = raise_at

    def __call__(self):
        self.calls += 1
        if self.calls == self.raise_at:
            raise KeyboardInterrupt("cancelled")


def test_no_signature_no_check():
    check = Counter()
    assert carve.find_images(random_bytes(5000), check=check) == []
    assert check.calls == 0


def test_one_jpeg_among_other_bytes():
    picture = jpeg((640, 480))
    buf = random_bytes(100) + picture + random_bytes(300, seed=9)
    assert carve.find_images(buf) == [CarvedImage(100, picture, "jpg", 640, 480)]


PICTURES = {
    "baseline JPEG": (jpeg((120, 90)), "jpg", (120, 90)),
    "progressive JPEG": (jpeg((90, 120), progressive=True), "jpg", (90, 120)),
    "JPEG with an EXIF thumbnail": (with_thumbnail(jpeg((160, 120)), jpeg((64, 48), seed=7)), "jpg", (160, 120)),
    "PNG with several IDAT": (png((100, 80), idat_chunks=5), "png", (100, 80)),
    "grey PNG": (png((64, 64), "L"), "png", (64, 64)),
    "palette PNG": (png((70, 50), "P"), "png", (70, 50)),
    "PNG holding a JPEG": (
        png((64, 64), extra=[chunk(b"quIl", jpeg((64, 64), seed=8))]), "png", (64, 64)),
}
SURROUNDINGS = {"random bytes": random_bytes, "dense FF": ff_dense, "false signatures": false_signatures}


@pytest.mark.parametrize("picture, kind, dims", PICTURES.values(), ids=PICTURES.keys())
@pytest.mark.parametrize("fill", SURROUNDINGS.values(), ids=SURROUNDINGS.keys())
def test_picture_among_other_bytes(picture, kind, dims, fill):
    before, after = fill(3000), fill(2000, seed=11)
    buf = before + picture + after
    assert carve.find_images(buf) == [CarvedImage(len(before), picture, kind, *dims)]


def test_thumbnail_of_a_broken_picture_is_returned_alone():
    thumb = jpeg((64, 48), seed=7)
    picture = with_thumbnail(damaged(jpeg((160, 120))), thumb)
    buf = random_bytes(50) + picture
    assert carve.find_images(buf) == [CarvedImage(50 + picture.index(thumb), thumb, "jpg", 64, 48)]


def test_jpeg_inside_a_broken_png_is_examined():
    inner = jpeg((64, 64), seed=8)
    picture = png((64, 64), extra=[chunk(b"quIl", inner)])
    broken = picture[:29] + b"\0\0\0\0" + picture[33:]  # the IHDR CRC
    assert carve.find_images(broken) == [CarvedImage(broken.index(inner), inner, "jpg", 64, 64)]


def test_back_to_back():
    a, b, c = jpeg((50, 50)), png((60, 60)), jpeg((70, 70), progressive=True)
    buf = a + b + c
    assert carve.find_images(buf) == [
        CarvedImage(0, a, "jpg", 50, 50),
        CarvedImage(len(a), b, "png", 60, 60),
        CarvedImage(len(a) + len(b), c, "jpg", 70, 70),
    ]


def test_min_side():
    narrow, square, tiny = png((47, 1000), "L"), jpeg((48, 48)), png((1, 1))
    buf = narrow + square + tiny
    assert [r.offset for r in carve.find_images(buf)] == [len(narrow)]
    assert [(r.width, r.height) for r in carve.find_images(buf, min_side=0)] == [(47, 1000), (48, 48), (1, 1)]


@pytest.mark.parametrize("picture", [jpeg((64, 64)), png((64, 64))], ids=["jpg", "png"])
def test_cut_off_picture(picture):
    assert carve.find_images(random_bytes(10) + picture[:-1]) == []


@pytest.mark.parametrize("spare, found", [(0, True), (1, False)])
def test_picture_may_span_max_image_bytes(spare, found):
    head = png((64, 64))[:-12]
    pad = carve.MAX_IMAGE_BYTES - len(head) - 12 - 12 + spare
    picture = head + chunk(b"quIl", bytes(pad)) + chunk(b"IEND", b"")
    assert len(picture) == carve.MAX_IMAGE_BYTES + spare
    result = carve.find_images(picture)
    assert [(r.offset, len(r.data)) for r in result] == ([(0, len(picture))] if found else [])


def test_no_steps():
    check = Counter()
    assert carve.find_images(jpeg((64, 64)), check=check, max_steps=0) == []
    assert check.calls == 1


def test_check_raising_at_once():
    error = KeyboardInterrupt("stop")

    def check():
        raise error

    with pytest.raises(KeyboardInterrupt) as caught:
        carve.find_images(jpeg((64, 64)), check=check)
    assert caught.value is error


@pytest.mark.parametrize("candidates, calls", [(4096, 1), (4097, 2), (8193, 3)])
def test_check_every_4096_candidates(candidates, calls):
    check = Counter()
    assert carve.find_images(b"\xff\xd8\xff\x00" * candidates, check=check) == []
    assert check.calls == calls


def test_check_raising_later_drops_what_was_found():
    buf = jpeg((64, 64)) + b"\xff\xd8\xff\x00" * 5000
    with pytest.raises(KeyboardInterrupt):
        carve.find_images(buf, check=Counter(raise_at=2))


def steps_of(picture, walk):
    budget = carve._Budget(10**9)
    assert walk(picture, 0, len(picture), budget) == len(picture)
    return 10**9 - budget.left


def test_steps_shared_by_all_walks():
    thumb = jpeg((64, 48), seed=7)
    first = with_thumbnail(jpeg((160, 120)), thumb)
    second = png((64, 64))
    buf = first + second
    need = steps_of(first, carve._jpeg_end) + steps_of(second, carve._png_end)
    # The thumbnail's candidate lies inside the first picture and costs nothing.
    assert len(carve.find_images(buf, max_steps=need)) == 2
    # One step short: the second walk fails, and the scan ends.
    assert [r.offset for r in carve.find_images(buf, max_steps=need - 1)] == [0]
    # A walk that takes the last step counts; the scan stops at the next candidate.
    result = carve.find_images(buf + second, max_steps=need)
    assert [r.offset for r in result] == [0, len(first)]


HOSTILE = {
    "fill bytes": b"\xff\xd8" + b"\xff" * 3_000_000,
    "false signatures": b"\xff\xd8\xff" * 1_000_000,
    "signatures of both kinds": (b"\xff\xd8\xff\xd8" + PNG_SIG) * 300_000,
    "chunk lengths near 2^32": (PNG_SIG + b"\xff\xff\xff\xfbIDAT") * 300_000,
    "scan data of FF": b"\xff\xd8\xff\xda\x00\x02" + b"\xff\xff\xff\x00" * 1_000_000,
    "nested segments": (b"\xff\xd8\xff\xe0\x00\x05" + b"\xff") * 500_000,
}


@pytest.mark.parametrize("buf", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_buffers(buf):
    assert carve.find_images(buf) == []
    # A small allowance ends the scan after a few candidates: one check only.
    check = Counter()
    assert carve.find_images(buf, check=check, max_steps=1000) == []
    assert check.calls == 1


@pytest.fixture(params=["bytes", "bytearray", "memoryview", "mmap"])
def as_buffer(request, tmp_path):
    made = []

    def make(data):
        made.append(data)
        if request.param == "mmap":
            path = tmp_path / f"buf{len(made)}"
            path.write_bytes(data)
            with open(path, "rb") as f:
                m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
            request.addfinalizer(m.close)
            return m
        return {"bytes": bytes, "bytearray": bytearray, "memoryview": memoryview}[request.param](data)

    return make


def test_any_buffer(as_buffer):
    a, b = jpeg((50, 50)), png((60, 60))
    raw = b"junk" + a + b
    buf = as_buffer(raw)
    assert carve._jpeg_end(buf, 4, len(raw), carve._Budget(10**9)) == 4 + len(a)
    assert carve._png_end(buf, 4 + len(a), len(raw), carve._Budget(10**9)) == len(raw)
    assert list(carve._hits(buf)) == list(carve._hits(raw))
    assert carve._decodes(as_buffer(a), 0) == (50, 50)
    assert carve.find_images(buf) == [CarvedImage(4, a, "jpg", 50, 50), CarvedImage(4 + len(a), b, "png", 60, 60)]


def test_mmap_cannot_be_closed_under_the_scan(tmp_path):
    path = tmp_path / "buf"
    path.write_bytes(jpeg((50, 50)) + b"\xff\xd8\xff\x00" * 5000)
    errors = []
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:

        def check():
            try:
                m.close()
            except BufferError as e:
                errors.append(e)

        result = carve.find_images(m, check=check)
        assert len(errors) == 2 and not m.closed
        assert [r.width for r in result] == [50]
    assert m.closed


def test_bad_buffers():
    with open(__file__, "rb") as f:
        m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    m.close()
    with pytest.raises(ValueError):
        carve.find_images(m)
    with pytest.raises(TypeError):
        carve.find_images("not bytes")
    with pytest.raises(TypeError):
        carve._decodes("not bytes", 0)


@pytest.mark.parametrize(
    "call, named",
    [
        (lambda buf: carve.find_images(buf, "48"), "min_side"),
        (lambda buf: carve.find_images(buf, max_steps=1.5), "max_steps"),
        (lambda buf: carve.find_images(buf.decode("latin-1")), "buf"),
        (lambda buf: carve._decodes(buf, None), "min_side"),
        (lambda buf: carve._jpeg_end(buf, "0", 4, carve._Budget(9)), "start"),
        (lambda buf: carve._png_end(buf, 0, 2**70, carve._Budget(9)), "limit"),
        (lambda buf: carve._jpeg_end(buf, 0, 4, 9), "budget"),
        (lambda buf: carve._Budget("9"), "steps"),
        (lambda buf: carve._hits([buf]), "buf"),
    ],
)
def test_a_wrong_argument_type_is_named_not_shown(call, named):
    buf = b"\xff\xd8\xff\xd9" + bytes(4096)  # its repr would fill a message
    with pytest.raises(TypeError) as e:
        call(buf)
    assert str(e.value).startswith(f"{named} must be ") and "\\x00" not in str(e.value)


def test_scan_lets_other_threads_run():
    # With the switch interval this long, another thread gets the interpreter only when the
    # scan lets go of it. The first walk crosses 50 million fill bytes; the check of the
    # 4097th candidate then tells whether the main thread ran in the meantime.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(30)
    try:
        buf = b"\xff\xd8" + b"\xff" * 50_000_000 + b"\x00" + b"\xff\xd8\xff\x00" * 4096
        started, ran, seen = threading.Event(), [], []
        checks = iter([started.set, lambda: seen.append(bool(ran))])
        worker = threading.Thread(
            target=lambda: carve.find_images(buf, check=lambda: next(checks)(), max_steps=10**9))
        worker.start()
        assert started.wait(30)
        ran.append(True)
        worker.join(30)
        assert not worker.is_alive()
    finally:
        sys.setswitchinterval(previous)
    assert seen == [True]


# ---- any bytes at all ----

TINY = [jpeg((8, 8), seed=20), jpeg((8, 8), seed=21, progressive=True), png((8, 8), seed=22),
        png((8, 8), "P", seed=23), with_thumbnail(jpeg((16, 16), seed=24), jpeg((8, 8), seed=25))]
piece = st.one_of(
    st.sampled_from(TINY).map(lambda p: ("intact", p)),
    st.sampled_from(TINY + [damaged(jpeg((8, 8), seed=26))]).flatmap(
        lambda p: st.integers(1, len(p) - 1).map(lambda n: ("cut", p[:n]))),
    st.sampled_from([carve.JPEG_SIGNATURE, PNG_SIG, b"\xff", b"\xff\xd9", b"\xff\xda\x00\x02",
                     b"IEND"]).map(lambda p: ("other", p)),
    st.binary(max_size=30).map(lambda p: ("other", p)),
)


@settings(max_examples=settings.default.max_examples * 3 // 2)
@given(pieces=st.lists(piece, max_size=12))
def test_scan_of_any_bytes(pieces):
    buf, intact, at = b"", [], 0
    for what, data in pieces:
        if what == "intact":
            intact.append((at, data))
        buf += data
        at += len(data)
    found = carve.find_images(buf, min_side=0)
    ends = []
    for record in found:
        end = record.offset + len(record.data)
        assert not ends or record.offset >= ends[-1]
        ends.append(end)
        assert buf[record.offset : end] == record.data
        assert record.kind == ("jpg" if record.data.startswith(carve.JPEG_SIGNATURE) else "png")
        assert carve._decodes(record.data, 0) == (record.width, record.height)
    # An intact picture is returned as it is unless an earlier record already covers it.
    for offset, data in intact:
        exact = [r for r in found if r.offset == offset]
        covering = [r for r in found if r.offset < offset < r.offset + len(r.data)]
        assert covering or (len(exact) == 1 and exact[0].data == data)


# ---- the same as one candidate after the other ----


def one_by_one(buf, min_side, check, max_steps):
    """The scan as a loop that walks and decodes each candidate in turn."""
    size, budget, found, covered_until = len(buf), carve._Budget(max_steps), [], 0
    for n, (offset, kind) in enumerate(carve._hits(buf)):
        if n % carve.CHECK_EVERY == 0:
            check()
        if budget.left <= 0:
            break
        if offset < covered_until:
            continue
        walk = carve._jpeg_end if kind == "jpg" else carve._png_end
        end = walk(buf, offset, min(offset + carve.MAX_IMAGE_BYTES, size), budget)
        if end is None:
            continue
        data = bytes(buf[offset:end])
        dims = carve._decodes(data, min_side)
        if dims is not None:
            found.append(CarvedImage(offset, data, kind, *dims))
            covered_until = end
    return found


SAMPLES = [
    jpeg((32, 24), seed=30),
    jpeg((24, 32), seed=31, progressive=True),
    jpeg((240, 180), seed=32),  # slow enough to decode that the scan walks on meanwhile
    png((20, 20), seed=33),
    png((50, 47), "P", seed=34),
    with_thumbnail(jpeg((64, 48), seed=35), jpeg((16, 12), seed=36)),
    with_thumbnail(damaged(jpeg((64, 48), seed=37)), jpeg((16, 16), seed=38)),
    png((20, 20), seed=39, extra=[chunk(b"quIl", jpeg((24, 24), seed=40))]),
]
scan_piece = st.one_of(
    st.sampled_from(SAMPLES),
    st.sampled_from(SAMPLES).flatmap(lambda p: st.integers(1, len(p) - 1).map(lambda n: p[:n])),
    st.sampled_from([carve.JPEG_SIGNATURE, PNG_SIG, b"\xff\xd9", b"\xff\xda\x00\x02", b"IEND"]),
    st.integers(1, 5000).map(lambda n: b"\xff\xd8\xff\x00" * n),  # crosses CHECK_EVERY
    st.binary(max_size=40),
)


@settings(max_examples=settings.default.max_examples * 3 // 2)
@given(pieces=st.lists(scan_piece, max_size=12), min_side=st.sampled_from([0, 16, 48]),
       max_steps=st.one_of(st.just(carve.MAX_STEPS), st.integers(0, 3000)),
       raise_at=st.sampled_from([None, 1, 2]))
def test_scan_is_the_one_by_one_scan(pieces, min_side, max_steps, raise_at):
    buf = b"".join(pieces)
    outcomes = []
    for scan in (one_by_one, carve.find_images):
        check = Counter(raise_at)
        try:
            outcomes.append((scan(buf, min_side, check, max_steps), check.calls))
        except KeyboardInterrupt:
            outcomes.append(("cancelled", check.calls))
    assert outcomes[0] == outcomes[1]


def overlapping(lure_fill):
    """A damaged JPEG whose EXIF segment holds the start of an intact one; the intact one's
    own segment swallows the rest of the damaged one and a lure: a JPEG signature with
    `lure_fill` fill bytes that leads nowhere. A small picture follows."""
    outer, inner, after = damaged(jpeg((16, 16), seed=41)), jpeg((24, 24), seed=42), jpeg((24, 24), seed=43)
    lure = b"\xff\xd8" + b"\xff" * lure_fill + b"\x00"
    swallowed = outer[2:] + lure
    inner_head = b"\xff\xd8\xff\xe2" + struct.pack(">H", 2 + len(swallowed))
    app1 = b"junk" + inner_head
    return b"\xff\xd8\xff\xe1" + struct.pack(">H", 2 + len(app1)) + app1 + swallowed + inner[2:] + after


SLOW = jpeg((1200, 900), seed=44)  # while it decodes, the scan walks everything after it


@pytest.mark.parametrize("lure_share", [0, 0.5], ids=["lure shorter than the inner walk", "lure longer"])
def test_walks_made_ahead_are_charged_in_their_turn(lure_share):
    # The lure lies past the damaged picture, so it is walked ahead of its turn, but the inner
    # picture, walked only in its turn, covers it: its steps are never charged. The last
    # picture's walk, made ahead from what is left after the lure's, may then run out where
    # in its turn it fits. Around these allowances the scan must decide as the one-by-one
    # scan does.
    _, inner, after = one_by_one(SLOW + overlapping(1), 0, Counter(), carve.MAX_STEPS)
    inner_steps, after_steps = steps_of(inner.data, carve._jpeg_end), steps_of(after.data, carve._jpeg_end)
    lure_fill = 1 + int(lure_share * (2 * inner_steps + after_steps))  # longer: between the two
    buf = SLOW + overlapping(lure_fill)
    need = bisect.bisect_left(range(10**6), 3, key=lambda steps: len(one_by_one(buf, 0, Counter(), steps)))
    for max_steps in range(need - 3, need + lure_fill + 3):
        assert carve.find_images(buf, 0, max_steps=max_steps) == one_by_one(buf, 0, Counter(), max_steps)
