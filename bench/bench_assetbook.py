"""load_assets on a library of 200,000 assets against the bare query on the same connection.

The target: load_assets within 1.5 times the time that con.execute(query).fetchall() takes,
so turning rows into records costs less than reading them. Best of several alternating runs.
"""
import pathlib
import random
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from tests.photos_library import create_library  # noqa: E402
from quillmarsh.assetbook import load_assets, open_copy  # noqa: E402

ASSETS = 200_000
RUNS = 7
TARGET = 1.5


def build(path):
    rng = random.Random(20240714)
    con = create_library(path)
    rows, originals = [], []
    for pk in range(1, ASSETS + 1):
        video = pk % 9 == 0
        trashed = pk % 40 == 0
        uuid = "%08X-%04X-%04X-%04X-%012X" % tuple(rng.getrandbits(b) for b in (32, 16, 16, 16, 48))
        if pk % 7 == 0:
            uuid = uuid.lower()
        rows.append((pk, 3, uuid, f"DCIM/{100 + pk // 1000}APPLE", f"IMG_{pk % 10000:04d}.{'MOV' if video else 'HEIC'}",
                     1 if video else 0, 1 if trashed else 0, 7.2e8 + pk if trashed else None,
                     5.5e8 + pk * 731.123456, 4032, 3024, rng.uniform(1, 60) if video else 0.0,
                     -1 if pk % 25 == 0 else (pk - 1) << 32, 5.6e8 + pk * 731.5))
        originals.append((pk, 38, pk, f"IMG_{pk:06d}.JPG"))
    con.executemany("INSERT INTO ZASSET (Z_PK, Z_ENT, ZUUID, ZDIRECTORY, ZFILENAME, ZKIND, ZTRASHEDSTATE, "
                    "ZTRASHEDDATE, ZDATECREATED, ZWIDTH, ZHEIGHT, ZDURATION, ZTHUMBNAILINDEX, ZADDEDDATE) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
    con.executemany("INSERT INTO ZADDITIONALASSETATTRIBUTES (Z_PK, Z_ENT, ZASSET, ZORIGINALFILENAME) "
                    "VALUES (?, ?, ?, ?)", originals)
    con.commit()
    con.close()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        raw = pathlib.Path(tmp) / "raw"
        raw.mkdir()
        build(raw / "Photos.sqlite")
        con = open_copy(raw, pathlib.Path(tmp) / "work")
        seen = []
        con.set_trace_callback(seen.append)
        assert len(load_assets(con)) == ASSETS
        con.set_trace_callback(None)
        query = seen[-1]

        bare, load = [], []
        for _ in range(RUNS):
            start = time.perf_counter()
            rows = con.execute(query).fetchall()
            bare.append(time.perf_counter() - start)
            del rows
            start = time.perf_counter()
            assets = load_assets(con)
            load.append(time.perf_counter() - start)
            del assets
        con.close()

    ratio = min(load) / min(bare)
    print(f"assets: {ASSETS}, best of {RUNS}")
    print(f"bare query fetchall: {min(bare) * 1000:.1f} ms")
    print(f"load_assets:         {min(load) * 1000:.1f} ms")
    print(f"ratio: {ratio:.2f} (target at most {TARGET}) {'ok' if ratio <= TARGET else 'MISSED'}")


if __name__ == "__main__":
    main()
