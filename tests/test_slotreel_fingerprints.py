"""Picture fingerprints: the difference hash, the distance between hashes, the blank test."""
import math
import numbers
import random
import struct
from fractions import Fraction

import pytest
from hypothesis import example, given
from hypothesis import strategies as st
from PIL import Image

from quillmarsh import slotreel as sr
from tests.arrow_images import SPOILED, pillow_layout, shared
from tests.thumbtables import encoded, picture

ALL_ONES = 2**64 - 1


def grey(width, height, values):
    img = Image.new("L", (width, height))
    img.putdata(values)
    return img


def rows(fn):
    """A 9 x 8 grey picture whose pixel (x, y) is fn(x, y)."""
    return grey(9, 8, [fn(x, y) for y in range(8) for x in range(9)])


class Fake:
    """A picture as the host may hold one: mode, size and tobytes(), nothing else."""

    def __init__(self, mode, size, data):
        self.mode, self.size, self._data = mode, size, data

    def tobytes(self):
        return self._data


# The definitions, written out plainly, with the module's order of operations (rows first, then
# columns; each sum from its first term on), so that equal results are equal exactly.
def _sinc(x):
    if x == 0:
        return 1.0
    x *= math.pi
    return math.sin(x) / x


def _lanczos(x):
    return _sinc(x) * _sinc(x / 3) if abs(x) < 3 else 0.0


def _sum(values):
    """Term after term (sum() compensates its rounding from Python 3.12 on)."""
    total = 0.0
    for v in values:
        total += v
    return total


def _weights(n_in, n_out):
    scale = n_in / n_out
    stretch = max(scale, 1.0)
    out = []
    for x in range(n_out):
        centre = (x + 0.5) * scale
        w = [_lanczos((j + 0.5 - centre) / stretch) for j in range(n_in)]
        total = _sum(w)
        out.append([v / total for v in w])
    return out


def _resampled(values, weights):
    return [_sum(a * b for a, b in zip(w, values)) for w in weights]


def reference_dhash(img):
    w, h = img.size
    if img.mode == "L":
        g = list(img.getdata())
    else:
        g = [(299 * p[0] + 587 * p[1] + 114 * p[2] + 500) // 1000 for p in img.getdata()]
    g = [g[y * w:(y + 1) * w] for y in range(h)]
    if h != 8:
        down = _weights(h, 8)
        columns = [_resampled([row[x] for row in g], down) for x in range(w)]
        g = [[column[y] for column in columns] for y in range(8)]
    if w != 9:
        across = _weights(w, 9)
        g = [_resampled(row, across) for row in g]
    px = [min(max(math.floor(v + 0.5), 0), 255) for row in g for v in row]
    value = 0
    for start in range(0, 72, 9):
        for i in range(start, start + 8):
            value = value * 2 + (px[i + 1] > px[i])
    return value


@pytest.mark.parametrize(
    "img, value",
    [
        (rows(lambda x, y: 10 * x + y), ALL_ONES),
        (rows(lambda x, y: 200 - 10 * x - y), 0),
        (rows(lambda x, y: 50 if (x, y) == (1, 0) else 0), 2**63),
        (rows(lambda x, y: 50 if (x, y) == (8, 7) else 0), 1),
        (rows(lambda x, y: 50 if (x, y) == (0, 1) else 0), 0),  # a step down from column 0 of row 1
        (rows(lambda x, y: 50 if (x, y) == (1, 1) else 0), 2**55),
    ],
)
def test_dhash_of_9_by_8_uses_the_pixels_themselves(img, value):
    assert sr.dhash(img) == value


@pytest.mark.parametrize("size", [(23, 17), (5, 4), (40, 3), (9, 30), (100, 8), (1, 1), (2, 200)])
@pytest.mark.parametrize("mode", ["L", "RGB", "RGBA"])
def test_dhash_follows_its_definition(size, mode):
    img = picture(*size, seed=size[0] * size[1]).convert(mode)
    assert sr.dhash(img) == reference_dhash(img)


def noisy(width, height, mode, seed, levels):
    """Samples from `levels` neighbouring values: 1 makes one colour, 2 or 3 many near ties."""
    rnd = random.Random(seed)
    base = rnd.randrange(257 - levels)
    return Image.frombytes(mode, (width, height), bytes(base + rnd.randrange(levels) for _ in range(width * height * len(mode))))


def read_ways(img):
    """The picture as each kind of caller hands it over: a Pillow image (read in strips), one
    whose Pillow shares its memory, and an object with tobytes() alone."""
    return [img, shared(img, pillow_layout(img)), Fake(img.mode, img.size, img.tobytes())]


@given(
    width=st.integers(1, 40),
    height=st.integers(1, 40),
    mode=st.sampled_from(["L", "RGB", "RGBA"]),
    seed=st.integers(0, 2**32 - 1),
    levels=st.integers(1, 256),
)
@example(width=9, height=8, mode="L", seed=0, levels=256)
@example(width=9, height=8, mode="RGB", seed=1, levels=2)
@example(width=1, height=1, mode="RGBA", seed=2, levels=256)
def test_dhash_is_its_reference_exactly_however_read(width, height, mode, seed, levels):
    img = noisy(width, height, mode, seed, levels)
    assert [sr.dhash(p) for p in read_ways(img)] == [reference_dhash(img)] * 3
    assert len({sr.is_blank(p) for p in read_ways(img)}) == 1


@pytest.mark.parametrize(
    "size, mode", [((300, 300), "RGB"), ((1000, 70), "RGBA"), ((600, 600), "L"), ((5000, 60), "RGB"), ((257, 1021), "RGB")]
)
def test_pictures_read_in_strips_measure_as_read_whole(size, mode):
    img = picture(*size, seed=size[0]).convert(mode)
    ways = read_ways(img)
    assert len({sr.dhash(p) for p in ways}) == 1
    assert len({sr.is_blank(p) for p in ways}) == 1


@pytest.mark.parametrize("mode", ["L", "RGB", "RGBA"])
@pytest.mark.parametrize("spoil", [None] + SPOILED)
def test_shared_pixels_are_read_in_place_unless_the_export_is_unusable(mode, spoil):
    img = picture(40, 30, seed=3).convert(mode)
    other = img.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
    assert sr.dhash(other) != sr.dhash(img)
    assert sr.dhash(shared(img, pillow_layout(other), spoil)) == sr.dhash(other if spoil is None else img)
    flat = Image.new(mode, img.size, (9,) * len(mode))
    assert sr.is_blank(shared(img, pillow_layout(flat), spoil)) is (spoil is None)


def test_pictures_opened_from_files_are_read_when_measured(tmp_path):
    img = picture(64, 48, seed=8)
    path = tmp_path / "p.png"
    img.save(path)
    with Image.open(path) as opened:
        assert sr.dhash(opened) == sr.dhash(img)
    path.write_bytes(path.read_bytes()[:200])
    with Image.open(path) as truncated, pytest.raises(OSError):
        sr.dhash(truncated)


@pytest.mark.parametrize(
    "img, value",
    [
        (grey(2, 8, [0, 1] * 8), 0x1010101010101010),  # halves round up
        (grey(2, 8, [7, 8] * 8), 0x1010101010101010),
        # Rows whose weights do not sum to 1 exactly: a hair under or over the half, by the
        # order in which the terms are added.
        (grey(2, 30, [0, 1] * 30), 0x0808100808101010),
    ],
)
def test_dhash_halfway_between_two_greys(img, value):
    # Output column 4 of 9 lies halfway between the two columns of a picture 2 pixels wide.
    assert sr.dhash(img) == reference_dhash(img) == value


def test_dhash_grey_by_bt601():
    # Red (76) is brighter than blue (29); (0, 0, 250) is 28.5 by the weights and rounds up to
    # 29, so it is no darker than (0, 0, 255); green 1 is 0.587 and rounds to 1.
    colours = [(255, 0, 0), (0, 0, 255), (0, 0, 250), (0, 0, 255), (1, 1, 1), (0, 0, 0), (0, 1, 0), (0, 0, 7),
               (0, 0, 9)]
    grey_values = [76, 29, 29, 29, 1, 0, 1, 1, 1]
    img = Image.new("RGB", (9, 8))
    img.putdata(colours * 8)
    row = 0b00000100
    expected = int.from_bytes(bytes([row] * 8), "big")
    assert sr.dhash(img) == expected
    assert sr.dhash(rows(lambda x, y: grey_values[x])) == expected


def test_dhash_ignores_alpha():
    img = picture(30, 20, seed=4)
    rgba = img.convert("RGBA")
    rgba.putalpha(grey(30, 20, [random.Random(1).randrange(256) for _ in range(600)]))
    assert sr.dhash(rgba) == sr.dhash(img)


@pytest.mark.parametrize(
    "img",
    [Image.new("RGB", (40, 30), (200, 10, 90)), Image.new("L", (1, 1), 77), Image.new("RGBA", (3, 300), (1, 2, 3, 4)),
     Image.new("L", (9, 8), 255)],
)
def test_dhash_of_one_colour_is_zero(img):
    assert sr.dhash(img) == 0


def test_decoded_pictures_measure_like_pillow_images():
    blocks, pixels = encoded(120, 90, seed=11)
    p = sr.decode(sr.Slot(0, "", 120, 90, blocks))
    img = Image.frombytes("RGB", (120, 90), pixels)
    assert sr.dhash(p) == sr.dhash(img) == reference_dhash(img)
    assert sr.is_blank(p) is sr.is_blank(img) is False
    # A constant-colour block of grey (0x80, 0x81, 0x7F).
    flat = bytes.fromhex("FCFDFFFFFFFFFFFF") + struct.pack("<4H", 0x8080, 0x8181, 0x7F7F, 0xFFFF)
    p = sr.decode(sr.Slot(0, "", 6, 5, flat * 4))
    assert sr.is_blank(p) and sr.dhash(p) == 0


def test_dhash_survives_a_change_of_size():
    img = picture(64, 48, seed=2).resize((256, 192), Image.BICUBIC)
    small = img.resize((96, 72), Image.LANCZOS)
    assert sr.nearest_distance([sr.dhash(img)], sr.dhash(small)) <= 4


@pytest.mark.parametrize(
    "hashes, value, distance",
    [
        ([], 0, 64),
        ([0b1011], 0b1011, 0),
        ([ALL_ONES], 0, 64),
        ([0b1111, 0b0001, 0b0111], 0, 1),
        ({5, 6}, 4, 1),
        ((h for h in [ALL_ONES, 1]), ALL_ONES, 0),
        ([3.9], 2, 1),  # cut to 3
        ([-2.5], -2, 0),
        ([Fraction(7, 2)], 3, 0),
        ([True], 0, 1),
        ([2**70], 0, 1),  # integers beyond 64 bits count as the interpreter counts them
        ([-1], 0, 1),
        ([ALL_ONES], 2**64, 65),
    ],
)
def test_nearest_distance(hashes, value, distance):
    assert sr.nearest_distance(hashes, value) == distance


@pytest.mark.parametrize("hashes", [["3"], [None], [b"\x01"], [1, 2, complex(1, 1)], 5])
def test_nearest_distance_refuses_non_numbers(hashes):
    with pytest.raises(TypeError):
        sr.nearest_distance(hashes, 0)


@pytest.mark.parametrize("hashes", [[5, "x"], (5, 7, None), iter([5, b"\x05"]), [5, 5, complex(5, 0)]])
def test_a_match_does_not_pass_over_later_non_numbers(hashes):
    with pytest.raises(TypeError):
        sr.nearest_distance(hashes, 5)


def test_later_numbers_are_still_taken_as_integers():
    assert sr.nearest_distance([5, 2.5, Fraction(7, 2)], 5) == 0
    with pytest.raises(ValueError):
        sr.nearest_distance([5, float("nan")], 5)


def test_a_hash_that_empties_the_list_while_it_is_read():
    hashes = []

    class Emptying(numbers.Number):
        def __int__(self):
            hashes.clear()
            return 5

    hashes += [Emptying(), 1, 2, 3]
    assert sr.nearest_distance(hashes, 5) == 0 and hashes == []


def test_nearest_distance_value_is_an_integer():
    with pytest.raises(TypeError):
        sr.nearest_distance([1], 1.0)


@pytest.mark.parametrize(
    "img, blank",
    [
        (grey(10, 10, [0] * 50 + [4] * 50), False),  # standard deviation exactly 2.0
        (grey(10, 10, [1] * 50 + [4] * 50), True),  # 1.5
        (grey(600, 600, [0] * 180000 + [4] * 180000), False),  # the same in strips, each half in its own
        (grey(600, 600, [1] * 180000 + [4] * 180000), True),
        (Image.new("RGB", (7, 3), (0, 0, 3)), True),  # about 1.41 over all samples together
        (Image.new("RGB", (7, 3), (0, 0, 5)), False),
        (Image.new("RGB", (7, 3), (250, 10, 10)), False),  # one colour, but the bands differ
        (Image.new("RGB", (7, 3), (90, 91, 92)), True),
        (Image.new("RGBA", (4, 4), (10, 10, 10, 13)), True),
        (Image.new("L", (1, 1), 200), True),
        (Image.new("RGB", (1, 1), (0, 255, 0)), False),
        (picture(20, 20), False),
    ],
)
def test_is_blank(img, blank):
    assert sr.is_blank(img) is blank


@pytest.mark.parametrize("fn", [sr.dhash, sr.is_blank])
@pytest.mark.parametrize(
    "img, error",
    [
        (Image.new("P", (9, 8)), ValueError),
        (Image.new("1", (9, 8)), ValueError),
        (Image.new("LA", (9, 8)), ValueError),
        (Image.new("CMYK", (9, 8)), ValueError),
        (Image.new("I;16", (9, 8)), ValueError),
        (Image.new("RGB", (0, 5)), ValueError),
        (Image.new("L", (0, 0)), ValueError),
        (Fake("RGB", (4, 4), b"\x00" * 47), ValueError),
        (Fake("RGB", (4, 4), b"\x00" * 49), ValueError),
        (Fake("L", (2**40, 2**40), b"\x00"), ValueError),
        (Fake("L", (-1, -1), b"\x01"), ValueError),
        (Fake("L", (1, 1, 1), b"\x01"), ValueError),
        (Fake("L", (1, 1), "x"), TypeError),
        (Fake("L\ud800", (1, 1), b"\x01"), ValueError),
        (Fake(b"L", (1, 1), b"\x01"), TypeError),
        (Fake(None, (1, 1), b"\x01"), TypeError),
        (Fake("L", 5, b"\x01"), TypeError),
        (object(), AttributeError),
    ],
)
def test_bad_pictures(fn, img, error):
    with pytest.raises(error):
        fn(img)


def test_fake_pictures_measure_like_pillow_images():
    img = picture(31, 17, seed=9)
    for mode in ("L", "RGB", "RGBA"):
        converted = img.convert(mode)
        fake = Fake(mode, converted.size, converted.tobytes())
        assert sr.dhash(fake) == sr.dhash(converted)
        assert sr.is_blank(fake) == sr.is_blank(converted)
