"""Small Photos.sqlite libraries for the tests, with the column names and types iOS uses."""
import sqlite3

# ZASSET as Core Data lays it out on iOS 16/17 (a subset: the columns the reader probes and a
# few neighbours, so that it has to pick its own out of a wider table).
ASSET_COLUMNS = {
    "Z_PK": "INTEGER PRIMARY KEY",
    "Z_ENT": "INTEGER",
    "Z_OPT": "INTEGER",
    "ZFAVORITE": "INTEGER",
    "ZHEIGHT": "INTEGER",
    "ZHIDDEN": "INTEGER",
    "ZKIND": "INTEGER",
    "ZKINDSUBTYPE": "INTEGER",
    "ZTHUMBNAILINDEX": "INTEGER",
    "ZTRASHEDSTATE": "INTEGER",
    "ZWIDTH": "INTEGER",
    "ZADDITIONALATTRIBUTES": "INTEGER",
    "ZADDEDDATE": "TIMESTAMP",
    "ZDATECREATED": "TIMESTAMP",
    "ZDURATION": "FLOAT",
    "ZMODIFICATIONDATE": "TIMESTAMP",
    "ZTRASHEDDATE": "TIMESTAMP",
    "ZDIRECTORY": "VARCHAR",
    "ZFILENAME": "VARCHAR",
    "ZUNIFORMTYPEIDENTIFIER": "VARCHAR",
    "ZUUID": "VARCHAR",
}
ATTRIBUTE_COLUMNS = {
    "Z_PK": "INTEGER PRIMARY KEY",
    "Z_ENT": "INTEGER",
    "Z_OPT": "INTEGER",
    "ZASSET": "INTEGER",
    "ZORIGINALFILESIZE": "INTEGER",
    "ZORIGINALFILENAME": "VARCHAR",
    "ZTIMEZONENAME": "VARCHAR",
}


def create_library(path, *, drop=(), attributes=True, original_filename=True, wal=False):
    """A library at path, without the ZASSET columns in drop; attributes=False leaves out
    ZADDITIONALASSETATTRIBUTES, original_filename=False only its ZORIGINALFILENAME. With wal,
    the database is in WAL mode and never checkpoints by itself."""
    con = sqlite3.connect(path)
    if wal:
        con.execute("PRAGMA journal_mode=WAL")
        con.execute("PRAGMA wal_autocheckpoint=0")
    columns = ", ".join(f"{n} {t}" for n, t in ASSET_COLUMNS.items() if n not in drop)
    con.execute(f"CREATE TABLE ZASSET ({columns})")
    if attributes:
        kept = {n: t for n, t in ATTRIBUTE_COLUMNS.items() if original_filename or n != "ZORIGINALFILENAME"}
        con.execute(f"CREATE TABLE ZADDITIONALASSETATTRIBUTES ({', '.join(f'{n} {t}' for n, t in kept.items())})")
        con.execute(
            "CREATE INDEX ZADDITIONALASSETATTRIBUTES_ZASSET_INDEX ON ZADDITIONALASSETATTRIBUTES (ZASSET)"
        )
    con.commit()
    return con


def add_asset(con, original=None, **columns):
    """One ZASSET row from keyword columns (ZUUID=..., ZFILENAME=...), with its
    ZADDITIONALASSETATTRIBUTES row when original is given. Returns its Z_PK."""
    columns.setdefault("Z_ENT", 3)
    names = ", ".join(columns)
    marks = ", ".join("?" * len(columns))
    pk = con.execute(f"INSERT INTO ZASSET ({names}) VALUES ({marks})", tuple(columns.values())).lastrowid
    if original is not None:
        con.execute(
            "INSERT INTO ZADDITIONALASSETATTRIBUTES (Z_ENT, ZASSET, ZORIGINALFILENAME) VALUES (38, ?, ?)",
            (pk, original),
        )
    return pk
