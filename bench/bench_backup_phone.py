"""Opening a backup and copying a file out of one, against what they are built on.

Saving: BackupPhone.save of a 1 GiB encrypted file against `openssl enc -d -aes-256-cbc -nopad`
decrypting the same stored file to the same disk in the same run; rounds alternate which goes
first, and the best of each is compared. Each save runs in a fresh process, which also reports
how far its peak memory rose above what it held once the backup was open, for a 64 MiB and a
1 GiB file. Targets: at least 0.8 of openssl's throughput; the rise within 3 x CHUNK.

The interpreter's lock: how fast a counting loop runs in one thread while another saves the
1 GiB file, against the same loop alone; and the same beside the interpreter's own files copying
the stored file, which let go of the lock for each read and write. Were the lock held while
pieces are read, decrypted and written, the loop would stop for the whole save.

Opening: Backup.open of a plain backup whose Manifest.db has 300,000 rows, 100,000 of them in
the domain, against a bare sqlite3 fetch of the same query's rows in the same run. Target: at
most 1.5 times the fetch.
"""
import multiprocessing
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))

from cryptography.hazmat.primitives import padding  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

from bench.measure import growth_during  # noqa: E402
from quillmarsh import backup  # noqa: E402
from tests.backup_keys import PASSWORD, file_record  # noqa: E402
from tests.backups import DOMAIN, FILE, FOLDER, Stored, build, file_id, stored_path  # noqa: E402

MiB = 1 << 20
GiB = 1 << 30
ROUNDS = 3
QUERY = "SELECT fileID, relativePath, flags, file FROM Files WHERE domain = ?"
BIG = "/DCIM/100APPLE/IMG_0001.MOV"


def encrypted_backup(folder, size):
    """An encrypted backup holding one file of `size` random bytes at BIG; returns the stored
    file's path and key."""
    entry = Stored("Media" + BIG, b"", size=size)
    build(folder, [entry], encrypted=True)
    place = stored_path(folder, entry.file_id)
    block = os.urandom(MiB)
    encryptor = Cipher(algorithms.AES(entry.key), modes.CBC(bytes(16))).encryptor()
    padder = padding.PKCS7(128).padder()
    with open(place, "wb") as f:
        for _ in range(size // MiB):
            f.write(encryptor.update(padder.update(block)))
        f.write(encryptor.update(padder.finalize()) + encryptor.finalize())
    return place, entry.key


def save_in_this_process(folder, dest, result):
    phone = backup.Backup.open(backup.read_info(folder), PASSWORD).phone()
    result.send(growth_during(lambda: phone.save(BIG, dest)))


def save(ctx, folder, dest):
    mine, theirs = ctx.Pipe()
    p = ctx.Process(target=save_in_this_process, args=(folder, dest, theirs))
    p.start()
    seconds, growth = mine.recv()
    p.join()
    return seconds, growth


def openssl(stored, key, dest):
    start = time.perf_counter()
    subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-nopad", "-K", key.hex(), "-iv", "0" * 32,
                    "-in", str(stored), "-out", str(dest)], check=True)
    return time.perf_counter() - start


def bench_save(ctx, work):
    growths = {}
    for size in (64 * MiB, GiB):
        folder = work / f"backup-{size // MiB}"
        stored, key = encrypted_backup(folder, size)
        dest = work / "out" / "copy.MOV"
        save(ctx, folder, dest)  # one round unmeasured: the page cache and memory warm up
        ours, theirs, grown = [], [], []
        for i in range(ROUNDS if size == GiB else 1):
            order = ("ours", "openssl") if i % 2 == 0 else ("openssl", "ours")
            for who in order:
                if who == "ours":
                    seconds, growth = save(ctx, folder, dest)
                    ours.append(size / seconds / MiB)
                    grown.append(growth)
                else:
                    theirs.append(size / openssl(stored, key, work / "out" / "openssl.MOV") / MiB)
                os.remove(dest if who == "ours" else work / "out" / "openssl.MOV")
        growths[size] = max(grown)
        if size == GiB:
            print(f"openssl enc -d:       {', '.join(f'{t:.0f}' for t in theirs)} MiB/s (best {max(theirs):.0f})")
            print(f"BackupPhone.save:     {', '.join(f'{o:.0f}' for o in ours)} MiB/s (best {max(ours):.0f})")
            print(f"ratio save/openssl:   {max(ours) / max(theirs):.2f} (target >= 0.8)")
            big = folder
        else:
            shutil.rmtree(folder)
    for size, growth in growths.items():
        print(f"peak memory of a {size // MiB} MiB save: +{growth / MiB:.1f} MiB = {growth / backup.CHUNK:.2f} x CHUNK"
              " (target <= 3)")
    return big


def count_for(seconds, running=None):
    """Iterations of a bare loop per second, for `seconds` or for as long as `running` lives."""
    n, start = 0, time.perf_counter()
    while (running.is_alive() if running else time.perf_counter() - start < seconds):
        n += 1
    return n / (time.perf_counter() - start)


def plain_copy(source, dest):
    """The interpreter's own files copying the stored file: what any reader meets that lets the
    lock go for each read and each write."""
    view = memoryview(bytearray(MiB))
    with open(source, "rb", buffering=0) as src, open(dest, "wb", buffering=0) as dst:
        while n := src.readinto(view):
            dst.write(view[:n])


def beside(job):
    """A counting loop's speed while `job` runs in another thread, as a share of its speed
    alone, and the job's throughput meanwhile."""
    alone = count_for(1.0)
    worker = threading.Thread(target=job)
    start = time.perf_counter()
    worker.start()
    shared = count_for(None, worker)
    worker.join()
    return shared / alone, GiB / (time.perf_counter() - start) / MiB


def bench_lock(folder, work):
    phone = backup.Backup.open(backup.read_info(folder), PASSWORD).phone()
    share, speed = beside(lambda: phone.save(BIG, work / "out" / "threaded.MOV"))
    print(f"a counting loop beside a 1 GiB save runs at {share:.2f} of its speed alone (the save: {speed:.0f} MiB/s)")
    stored = phone._stored(phone._file(BIG))
    share, speed = beside(lambda: plain_copy(stored, work / "out" / "plain.MOV"))
    print(f"  beside a plain readinto/write copy of the stored file: {share:.2f} (the copy: {speed:.0f} MiB/s)")


def many_rows(folder):
    """A plain backup of 300,000 rows, 100,000 of them in the domain (folders of 1,000 files)."""
    record = file_record(3, None, 123_456)
    rows = []
    for i in range(100_000):
        relative = f"Media/DCIM/{100 + i // 1000}APPLE/IMG_{i % 1000:04d}.JPG"
        rows.append((file_id(DOMAIN, relative), DOMAIN, relative, FILE, record))
    for i in range(100):
        relative = f"Media/DCIM/{100 + i}APPLE"
        rows.append((file_id(DOMAIN, relative), DOMAIN, relative, FOLDER, record))
    for i in range(200_000 - 100):
        domain = f"AppDomain-com.example.app{i % 50}"
        relative = f"Library/Caches/file{i}.dat"
        rows.append((file_id(domain, relative), domain, relative, FILE, record))
    build(folder, rows=rows)


def bench_open(work):
    folder = work / "many"
    many_rows(folder)
    info = backup.read_info(folder)
    db = folder / "Manifest.db"

    def fetch():
        con = sqlite3.connect(db)
        rows = con.execute(QUERY, (DOMAIN,)).fetchall()
        con.close()
        return rows

    assert len(fetch()) == len(backup.Backup.open(info).entries) == 100_100
    opens, fetches = [], []
    for i in range(5):
        for job, times in ((lambda: backup.Backup.open(info), opens), (fetch, fetches))[:: 1 if i % 2 == 0 else -1]:
            start = time.perf_counter()
            job()
            times.append(time.perf_counter() - start)
    print(f"sqlite3 fetch of the rows: {min(fetches) * 1000:.0f} ms; Backup.open: {min(opens) * 1000:.0f} ms;"
          f" ratio {min(opens) / min(fetches):.2f} (target <= 1.5)")


def main():
    if shutil.which("openssl") is None:
        sys.exit("the openssl command is needed")
    ctx = multiprocessing.get_context("spawn")
    work = pathlib.Path(tempfile.mkdtemp(prefix="bench_backup_phone_"))
    try:
        big = bench_save(ctx, work)
        bench_lock(big, work)
        bench_open(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
