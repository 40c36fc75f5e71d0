"""Thumbnail tables built for the tests: pictures encoded to 4x4 ASTC blocks by Arm's astcenc
tool, slots that end in trailers, and the tool's own decoding of the same blocks."""
import functools
import random
import struct
import subprocess
import tempfile
import uuid
from pathlib import Path

from PIL import Image

ASTCENC = "/usr/bin/astcenc"
_ASTC_MAGIC = 0x5CA1AB13


def picture(width, height, seed=0):
    """A textured RGB picture: gradients with noise, so that its blocks are not uniform."""
    rnd = random.Random(seed)
    img = Image.new("RGB", (width, height))
    img.putdata(
        [
            ((x * 255) // max(width - 1, 1), (y * 255) // max(height - 1, 1), rnd.randrange(256))
            for y in range(height)
            for x in range(width)
        ]
    )
    return img


def _astc_file(blocks, width, height):
    header = struct.pack("<IBBB", _ASTC_MAGIC, 4, 4, 1)
    for side in (width, height, 1):
        header += side.to_bytes(3, "little")
    return header + blocks


@functools.lru_cache(maxsize=None)
def encoded(width, height, seed=0):
    """(blocks, pixels): the picture's 4x4 blocks, and the RGB bytes astcenc decodes them to."""
    with tempfile.TemporaryDirectory() as tmp:
        src, astc = Path(tmp, "in.png"), Path(tmp, "in.astc")
        picture(width, height, seed).save(src)
        subprocess.run([ASTCENC, "-cl", str(src), str(astc), "4x4", "-fast"], check=True, capture_output=True)
        blocks = astc.read_bytes()[16:]
        return blocks, tool_decoding(blocks, width, height)


def tool_decoding(blocks, width, height):
    """The RGB bytes that the astcenc tool decodes the blocks to (alpha dropped)."""
    with tempfile.TemporaryDirectory() as tmp:
        astc, out = Path(tmp, "in.astc"), Path(tmp, "out.png")
        astc.write_bytes(_astc_file(blocks, width, height))
        subprocess.run([ASTCENC, "-dl", str(astc), str(out)], check=True, capture_output=True)
        with Image.open(out) as img:
            return img.convert("RGB").tobytes()


def random_uuid():
    return uuid.uuid4().bytes


def trailer(width, height, uid=None, short=False, length=28, rest=None):
    """UUID, then the sides (16 or 32 bits each), then `rest` (zero bytes by default) up to
    `length` bytes."""
    head = (uid if uid is not None else random_uuid()) + struct.pack("<HH" if short else "<II", width, height)
    rest = bytes(length - len(head)) if rest is None else rest
    assert len(head) + len(rest) == length
    return head + rest


def slot(slot_size, blocks=b"", trail=b""):
    """Blocks at the start, the trailer at the end, zero bytes between."""
    gap = slot_size - len(blocks) - len(trail)
    assert gap >= 0
    return blocks + bytes(gap) + trail


def table(slot_size, slots):
    """Slots (bytes, or None for an empty slot) joined into one table."""
    out = b"".join(bytes(slot_size) if s is None else s for s in slots)
    assert len(out) == slot_size * len(slots)
    return out


def picture_table(sides, slot_size, seed=0, short=False, length=28, rest=None, uids=None):
    """A table with one used slot a (width, height) of `sides` (None: an empty slot), each a
    distinct picture. Returns (table, uids)."""
    uids = list(uids) if uids is not None else [random_uuid() for _ in sides]
    slots = []
    for i, side in enumerate(sides):
        if side is None:
            slots.append(None)
            continue
        blocks, _ = encoded(*side, seed=seed + i)
        slots.append(slot(slot_size, blocks, trailer(*side, uid=uids[i], short=short, length=length, rest=rest)))
    return table(slot_size, slots), uids


def noise(n, seed=0):
    """n bytes that stand in for picture data where only the layout matters."""
    return random.Random(seed).randbytes(n)


def noise_table(count, slot_size, side=(8, 8), short=False, length=28, rest=None, empty=()):
    """`count` slots, each with noise for blocks and a valid trailer for `side`, except the
    slot numbers in `empty`."""
    blocks = 16 * ((side[0] + 3) // 4) * ((side[1] + 3) // 4)
    slots = [
        None if i in empty else slot(slot_size, noise(blocks, i), trailer(*side, short=short, length=length, rest=rest))
        for i in range(count)
    ]
    return table(slot_size, slots)
