"""slotreel: detection cost against table size, preview decoding against the ASTC library's
own decompression, dhash beside Pillow's grey conversion and Lanczos resize, and
nearest_distance over many hashes beside the same pass in Python.

Prints figures and ratios; never fails on time.
"""
import math
import os
import pathlib
import random
import struct
import subprocess
import sys
import tempfile
import time
import tracemalloc
import uuid

root = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root))

from PIL import Image  # noqa: E402

from quillmarsh import slotreel as sr  # noqa: E402
from tests.thumbtables import encoded, picture  # noqa: E402

BASELINE = root / "build" / "bench" / "astc_baseline"
SLOT_COUNT = 3000


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def side_for(slot_size):
    """The largest square picture whose blocks fit the slot with a few bytes to spare."""
    blocks = int(math.isqrt((slot_size - 28 - 16) // 16))
    return min(blocks * 4, sr.MAX_SIDE)


def tables_of(slot_sizes, used=0.9):
    """Tables of SLOT_COUNT slots sharing one slot count, as a phone keeps them: most slots used,
    pictures filling them, noise for the blocks."""
    rnd = random.Random(1)
    pool = os.urandom(max(slot_sizes))
    tables = {}
    for size in slot_sizes:
        side = side_for(size)
        n_blocks = 16 * ((side + 3) // 4) ** 2
        data = bytearray(size * SLOT_COUNT)
        for i in range(SLOT_COUNT):
            if rnd.random() > used:
                continue
            start = i * size
            offset = rnd.randrange(len(pool) - n_blocks + 1)
            data[start:start + n_blocks] = pool[offset:offset + n_blocks]
            data[start + size - 28:start + size] = uuid.uuid4().bytes + struct.pack("<II", side, side) + bytes(4)
        tables[f"{size}.ithmb"] = bytes(data)
    return tables


def bench_detect():
    small = tables_of([300, 1100, 2100])
    large = tables_of([s * 100 + 4 for s in (300, 1100, 2100)])
    # min_slots as the photo library gives it when its highest slots are in use, one below the
    # slot count (the candidates between, 2000, 2400 and 2500, are tested and refused), and none.
    bounds = (SLOT_COUNT, 2000, None)
    figures = []
    for name, tables in (("10 MiB", small), ("1 GiB", large)):
        total = sum(map(len, tables.values()))
        times = []
        for bound in bounds:
            assert sr.detect_layout(tables, bound) == sr.Layout(SLOT_COUNT)
            times.append(best_of(lambda: sr.detect_layout(tables, bound), 20))
        print(f"detect_layout, {name} ({total / 2**20:.0f} MiB, {len(tables)} tables of {SLOT_COUNT} slots): "
              + ", ".join(f"min_slots={b} {t * 1e3:.3f} ms" for b, t in zip(bounds, times)))
        figures.append(times)
    print("  1 GiB against 10 MiB: " + ", ".join(f"{l / s:.2f}x" for s, l in zip(*figures)))


def bench_decode(count=10_000, distinct=20, chunk=1000, rounds=2):
    pictures = [encoded(120, 120, seed=i)[0] for i in range(distinct)]
    slots = [sr.Slot(i, "", 120, 120, pictures[i % distinct]) for i in range(count)]
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        f.write(struct.pack("<I", distinct))
        for blocks in pictures:
            f.write(struct.pack("<III", 120, 120, len(blocks)) + blocks)
        path = f.name
    try:
        def ours(part):
            start = time.perf_counter()
            for s in part:
                sr.decode(s)
            return time.perf_counter() - start

        def library(n):
            out = subprocess.run([str(BASELINE), path, str(n)], check=True, capture_output=True, text=True)
            return float(out.stdout)

        # Chunks of the two interleaved, so that both see the same machine; the best of the
        # rounds counts.
        ours_totals, library_totals = [], []
        for _ in range(rounds):
            t_ours = t_lib = 0.0
            for at in range(0, count, chunk):
                t_lib += library(chunk)
                t_ours += ours(slots[at:at + chunk])
            ours_totals.append(t_ours)
            library_totals.append(t_lib)
    finally:
        os.unlink(path)
    t_ours, t_lib = min(ours_totals), min(library_totals)
    print(f"decode, {count} slots of 120x120: {t_ours:.3f} s; the ASTC library alone: {t_lib:.3f} s; "
          f"ratio {t_ours / t_lib:.3f} (target 1.3 or less)")


def interleaved(fns, rounds):
    """The best time of each function, running them in turns so that all see the same machine."""
    best = [math.inf] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def bench_dhash():
    shared = hasattr(Image.Image, "__arrow_c_array__")
    print(f"dhash beside Pillow {Image.__version__}'s convert('L') + resize((9, 8), LANCZOS); "
          f"Pillow {'shares' if shared else 'cannot share'} an image's memory (Arrow)")
    for (width, height), rounds in (((120, 120), 200), ((1024, 768), 30), ((4032, 3024), 7)):
        img = picture(252, 189, seed=5).resize((width, height), Image.BICUBIC)
        t_ours, t_pillow = interleaved(
            [lambda: sr.dhash(img), lambda: img.convert("L").resize((9, 8), Image.LANCZOS)], rounds)
        tracemalloc.start()
        sr.dhash(img)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        target = " (target 1.0 or less)" if width == 4032 else ""
        print(f"  {width}x{height} RGB: {t_ours * 1e3:.2f} ms, Pillow {t_pillow * 1e3:.2f} ms, "
              f"ratio {t_ours / t_pillow:.2f}{target}; Python memory at its peak {peak / 1024:.0f} KiB "
              f"(the image's tobytes(): {width * height * 3 / 1024:.0f} KiB)")
    blocks, _ = encoded(1024, 768, seed=5)
    decoded = sr.decode(sr.Slot(0, "", 1024, 768, blocks))
    print(f"  1024x768, the module's own picture: {best_of(lambda: sr.dhash(decoded), 30) * 1e3:.2f} ms")


def bench_nearest_distance(count=100_000):
    rnd = random.Random(3)
    hashes = [rnd.getrandbits(64) for _ in range(count)]
    absent = rnd.getrandbits(64)
    halfway = hashes[count // 2]

    def python(value):
        return min((h ^ value).bit_count() for h in hashes)

    print(f"nearest_distance over {count:,} hashes beside min((h ^ value).bit_count() for h in hashes)")
    for name, value in (("no hash at distance 0", absent), ("distance 0 halfway", halfway)):
        t_ours, t_python = interleaved([lambda: sr.nearest_distance(hashes, value), lambda: python(value)], 20)
        print(f"  {name}: {t_ours * 1e3:.2f} ms ({t_ours / count * 1e9:.1f} ns a hash), Python "
              f"{t_python * 1e3:.2f} ms, ratio {t_ours / t_python:.2f}")


def main():
    if not BASELINE.exists():
        sys.exit(f"{BASELINE} is missing: run `make build` first")
    if hasattr(os, "sched_setaffinity"):  # one core for this process and the baseline's
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    bench_detect()
    bench_decode()
    bench_dhash()
    bench_nearest_distance()


if __name__ == "__main__":
    main()
