"""find_images over a 512 MiB buffer against what one thread cannot beat, and against foremost.

The buffer holds 2,000 JPEG and PNG pictures of varied sizes among random bytes and false
signatures. Measured in one run:
  (a) the two signature searches alone over the buffer (memmem, native baseline),
  (b) one full decode of each picture straight through libjpeg-turbo and libpng (native, one
      thread),
  (c) find_images on the buffer, on all of the machine's cores.
Target: (c) <= 0.4 x ((a) + (b)), with every picture found. Then, as whole processes on the
same file (best of three): a Python process that maps the file and calls find_images, and
`foremost -t jpg,png`, the carver people use; target: find_images faster. Also printed:
throughput, how many of the pictures foremost carves exactly, and the peak memory the scan adds
beyond the records it returns, for a quarter of the buffer and for all of it (it must not grow
with the buffer, and stays within a few MiB per core).
"""
import io
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from quillmarsh import carve  # noqa: E402  (the package tree is the repository)

SIZE = 512 << 20
PICTURES = 2000
FALSE_SIGNATURES = 20000
BASELINE = ROOT / "build" / "bench" / "carve_baseline"
# The cores this process may run on, which is what find_images uses.
CORES = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def picture(r):
    w, h = r.randrange(48, 800), r.randrange(48, 800)
    kind = r.choice(["jpeg", "jpeg", "progressive", "png", "grey png", "palette png"])
    base = Image.radial_gradient("L").resize((w, h))
    grain = Image.effect_noise((w, h), r.choice([4, 10, 30]) if "jpeg" in kind else 3)
    im = Image.merge("RGB", [base, grain, Image.linear_gradient("L").resize((w, h))])
    out = io.BytesIO()
    if kind == "jpeg":
        im.save(out, "JPEG", quality=r.choice([75, 85, 95]))
    elif kind == "progressive":
        im.save(out, "JPEG", quality=85, progressive=True)
    elif kind == "png":
        im.save(out, "PNG", compress_level=r.choice([1, 3]))
    elif kind == "grey png":
        im.convert("L").save(out, "PNG", compress_level=3)
    else:
        indexed = Image.frombuffer("P", (w, h), grain.point(lambda v: v >> 2).tobytes(), "raw", "P", 0, 1)
        indexed.putpalette(bytes(r.randrange(256) for _ in range(64 * 3)))
        indexed.save(out, "PNG", compress_level=3)
    return out.getvalue(), (w, h)


def false_signature(r, samples):
    choice = r.randrange(4)
    if choice == 0:
        return carve.JPEG_SIGNATURE + r.randbytes(r.randrange(40))
    if choice == 1:
        return carve.PNG_SIGNATURE + r.randbytes(r.randrange(40))
    # The head of a real picture, cut off before its image data: the walk follows its
    # segments or chunks, then fails in the random bytes after them.
    data = r.choice(samples)
    stop = data.find(b"\xff\xda") if data[0] == 0xFF else data.find(b"IDAT") - 4
    return data[: r.randrange(8, stop)]


def build(r):
    pictures = [picture(r) for _ in range(PICTURES)]
    fakes = [false_signature(r, [p for p, _ in pictures[:50]]) for _ in range(FALSE_SIGNATURES)]
    pieces = [("picture", p, dims) for p, dims in pictures] + [("fake", f, None) for f in fakes]
    r.shuffle(pieces)
    room = SIZE - sum(len(p) for _, p, _ in pieces)
    cuts = sorted(r.randrange(room) for _ in pieces)
    buf = bytearray(os.urandom(SIZE))
    at, placed, gap_start = 0, [], 0
    for (what, data, dims), cut in zip(pieces, cuts):
        at += cut - gap_start
        gap_start = cut
        buf[at : at + len(data)] = data
        if what == "picture":
            placed.append((at, data, dims))
        at += len(data)
    return buf, placed


def rss_kib(field):
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(field)


def scan_child(path, length):
    """In a fresh process: find_images over the first `length` bytes of the file, with its time
    and the peak memory it adds. Prints JSON."""
    data = pathlib.Path(path).read_bytes()
    view = memoryview(data)[:length]
    pathlib.Path("/proc/self/clear_refs").write_text("5")  # the peak starts again from here
    before = rss_kib("VmRSS")
    t = time.perf_counter()
    found = carve.find_images(view)
    seconds = time.perf_counter() - t
    peak = (rss_kib("VmHWM") - before) * 1024
    print(json.dumps({
        "seconds": seconds,
        "peak": peak,
        "records": sum(len(f.data) for f in found),
        "found": [[f.offset, len(f.data), f.width, f.height] for f in found],
        "copies": all(f.data == data[f.offset : f.offset + len(f.data)] for f in found),
    }))


def count_child(path):
    """In a fresh process: find_images over the memory-mapped file. Prints the count."""
    import mmap

    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        print(len(carve.find_images(m)))


def best_of_three(command):
    """The shortest wall-clock time of three runs of `command(run)`, and the last one's output."""
    best = None
    for run in range(3):
        t = time.perf_counter()
        out = subprocess.run(command(run), check=True, capture_output=True, text=True).stdout
        seconds = time.perf_counter() - t
        best = seconds if best is None else min(best, seconds)
    return best, out


def foremost_exact(out_dir, buf_path, placed):
    """How many of the placed pictures foremost carved byte for byte, from its audit file."""
    expected = {offset: data for offset, data, _ in placed}
    exact = 0
    with open(buf_path, "rb") as buf:
        for line in pathlib.Path(out_dir, "audit.txt").read_text(errors="replace").splitlines():
            fields = line.split("\t")
            if len(fields) < 4 or not fields[0].rstrip(":").isdigit():
                continue
            name, offset = fields[1].strip(), int(fields[3])
            carved = pathlib.Path(out_dir, name.rsplit(".", 1)[-1], name).read_bytes()
            exact += expected.get(offset) == carved
    return exact


def measured_scan(path, length):
    out = subprocess.run([sys.executable, __file__, "--scan", str(path), str(length)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    if not BASELINE.exists():
        sys.exit(f"{BASELINE} is missing: run `make build` first")
    r = random.Random(2024)
    t = time.perf_counter()
    buf, placed = build(r)
    print(f"buffer: {SIZE >> 20} MiB, {len(placed)} pictures ({sum(len(p) for _, p, _ in placed) / 1e6:.1f} MB), "
          f"{FALSE_SIGNATURES} false signatures; built in {time.perf_counter() - t:.1f} s", flush=True)

    with tempfile.TemporaryDirectory() as tmp:
        path, index = pathlib.Path(tmp, "buffer"), pathlib.Path(tmp, "index")
        path.write_bytes(buf)
        index.write_text("".join(f"{o} {len(p)}\n" for o, p, _ in placed))
        del buf
        base = json.loads(subprocess.run([str(BASELINE), str(path), str(index)], check=True,
                                         capture_output=True, text=True).stdout)
        quarter = measured_scan(path, SIZE // 4)
        full = measured_scan(path, SIZE)
        ours, counted = best_of_three(lambda run: [sys.executable, __file__, "--count", str(path)])
        peer = None
        if shutil.which("foremost"):
            # Each run writes its own new folder: foremost refuses one that holds files.
            out = [pathlib.Path(tmp, f"foremost{run}") for run in range(3)]
            peer, _ = best_of_three(lambda run: ["foremost", "-Q", "-t", "jpg,png", "-i", str(path), "-o", str(out[run])])
            carved = foremost_exact(out[-1], path, placed)

    if base["decoded"] != len(placed):
        sys.exit(f"the baseline decoded {base['decoded']} of {len(placed)} pictures")
    expected = [[o, len(p), *dims] for o, p, dims in placed]
    if full["found"] != expected or not full["copies"] or int(counted) != len(placed):
        sys.exit(f"find_images found {len(full['found'])} pictures, not the {len(expected)} embedded ones")

    a, b, c = base["search_s"], base["decode_s"], full["seconds"]
    mb = SIZE / 1e6
    print(f"(a) signature search alone: {a:.3f} s ({mb / a:,.0f} MB/s, {base['hits']} signatures)")
    print(f"(b) decoding the pictures once: {b:.3f} s")
    print(f"(c) find_images: {c:.3f} s ({mb / c:,.0f} MB/s), {len(full['found'])} pictures")
    print(f"ratio (c) / ((a) + (b)) = {c / (a + b):.3f} (target <= 0.4, {CORES} cores)")
    print(f"whole process, find_images on the mapped file: {ours:.3f} s, {counted.strip()} pictures")
    if peer is None:
        print("whole process, foremost: not installed (apt-get install foremost)")
    else:
        print(f"whole process, foremost -t jpg,png: {peer:.3f} s, {carved} of the {len(placed)} pictures carved exactly")
        print(f"ratio find_images / foremost = {ours / peer:.3f} (target < 1)")
    for name, run in [(f"{SIZE >> 22} MiB", quarter), (f"{SIZE >> 20} MiB", full)]:
        beyond = (run["peak"] - run["records"]) / 2**20
        print(f"peak memory over {name}: {run['peak'] / 2**20:.1f} MiB, of which records "
              f"{run['records'] / 2**20:.1f} MiB: {beyond:.1f} MiB beyond them, {beyond / CORES:.1f} MiB per core")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--scan"]:
        scan_child(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1:2] == ["--count"]:
        count_child(sys.argv[2])
    else:
        main()
