"""Picture fingerprints: the difference hash, the distance between hashes, the blank test."""
import math
import random
import struct
from fractions import Fraction

import pytest
from PIL import Image

from quillmarsh import slotreel as sr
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


# The definitions, written out plainly, to check the module's arithmetic against.
def _lanczos(x):
    if x == 0:
        return 1.0
    if abs(x) >= 3:
        return 0.0
    return math.sin(math.pi * x) / (math.pi * x) * math.sin(math.pi * x / 3) / (math.pi * x / 3)


def _weights(n_in, n_out):
    scale = n_in / n_out
    stretch = max(scale, 1.0)
    out = []
    for x in range(n_out):
        centre = (x + 0.5) * scale
        w = [_lanczos((j + 0.5 - centre) / stretch) for j in range(n_in)]
        total = sum(w)
        out.append([v / total for v in w])
    return out


def reference_dhash(img):
    w, h = img.size
    if img.mode == "L":
        g = list(img.getdata())
    else:
        g = [(299 * p[0] + 587 * p[1] + 114 * p[2] + 500) // 1000 for p in img.getdata()]
    g = [g[y * w:(y + 1) * w] for y in range(h)]
    if w != 9:
        wx = _weights(w, 9)
        g = [[sum(a * b for a, b in zip(wx[x], row)) for x in range(9)] for row in g]
    if h != 8:
        wy = _weights(h, 8)
        g = [[sum(wy[y][j] * g[j][x] for j in range(h)) for x in range(9)] for y in range(8)]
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


def test_nearest_distance_value_is_an_integer():
    with pytest.raises(TypeError):
        sr.nearest_distance([1], 1.0)


@pytest.mark.parametrize(
    "img, blank",
    [
        (grey(10, 10, [0] * 50 + [4] * 50), False),  # standard deviation exactly 2.0
        (grey(10, 10, [1] * 50 + [4] * 50), True),  # 1.5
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
