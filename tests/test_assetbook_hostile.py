"""Photo libraries built to hurt the reader: every one ends in a clear error, in a child process
under a memory cap, instead of a crash, a hang or gigabytes of records."""
import sqlite3

import pytest

from tests.capped import run_capped
from quillmarsh.assetbook import load_assets


def rows(n, select):
    """An INSERT ... SELECT of n rows; `i` counts them from 1."""
    return f"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {n}) {select} FROM n"


ASSETS = "CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZUUID VARCHAR, ZFILENAME VARCHAR);"
ONE_ASSET = ASSETS + "INSERT INTO ZASSET VALUES (1, 'u', 'f.jpg');"
ATTRIBUTES = "CREATE TABLE ZADDITIONALASSETATTRIBUTES ({});"
KEYED_ATTRIBUTES = ATTRIBUTES.format("Z_PK INTEGER PRIMARY KEY, ZASSET INTEGER, ZORIGINALFILENAME VARCHAR")
# Written straight into sqlite_master: SQLite would take minutes to create them one by one.
CHAINED_VIEWS = (
    "CREATE TABLE v0 (Z_PK INTEGER PRIMARY KEY, ZUUID, ZFILENAME); PRAGMA writable_schema = ON;"
    + rows(30000, "INSERT INTO sqlite_master SELECT 'view', iif(i < 30000, 'v' || i, 'ZASSET'), "
                  "iif(i < 30000, 'v' || i, 'ZASSET'), 0, 'CREATE VIEW ' || iif(i < 30000, 'v' || i, 'ZASSET') "
                  "|| ' AS SELECT * FROM v' || (i - 1)") + ";")
ENDLESS = ("CREATE VIEW {} AS WITH RECURSIVE r(Z_PK, ZUUID, ZFILENAME, ZASSET, ZORIGINALFILENAME) AS "
           "(SELECT 1, 'u', 'f.jpg', 1, 'o.jpg' UNION ALL SELECT Z_PK + 1, ZUUID, ZFILENAME, ZASSET + 1, "
           "ZORIGINALFILENAME FROM r) SELECT * FROM r;")
HALF_MEGABYTE = "printf('%.*c', 524288, 'x')"


def not_a_library(reason):
    return ["ValueError", f"This doesn't look like an iPhone photo library database ({reason})."]


@pytest.mark.parametrize("script, outcome", [
    pytest.param(CHAINED_VIEWS, not_a_library("ZASSET is not a plain table"), id="30000 chained views"),
    pytest.param(ENDLESS.format("ZASSET"), not_a_library("ZASSET is not a plain table"), id="endless view"),
    pytest.param("CREATE VIRTUAL TABLE ZASSET USING fts5(Z_PK, ZUUID, ZFILENAME);",
                 not_a_library("ZASSET is not a plain table"), id="virtual table"),
    pytest.param(ONE_ASSET + ENDLESS.format("ZADDITIONALASSETATTRIBUTES"),
                 not_a_library("ZADDITIONALASSETATTRIBUTES is not a plain table"), id="endless attributes view"),
    pytest.param("CREATE TABLE ZASSET (Z_PK INTEGER, ZUUID, ZFILENAME);"
                 + ATTRIBUTES.format("Z_PK INTEGER PRIMARY KEY, ZASSET INTEGER, ZORIGINALFILENAME")
                 + rows(3000, "INSERT INTO ZASSET SELECT 1, 'u' || i, 'f.jpg'") + ";"
                 + rows(3000, "INSERT INTO ZADDITIONALASSETATTRIBUTES SELECT i, 1, 'o.jpg'") + ";",
                 not_a_library("ZASSET is not keyed by an INTEGER PRIMARY KEY Z_PK"), id="3000 x 3000 on one Z_PK"),
    pytest.param(ONE_ASSET + ATTRIBUTES.format("Z_PK TEXT PRIMARY KEY, ZASSET INTEGER, ZORIGINALFILENAME"),
                 not_a_library("ZADDITIONALASSETATTRIBUTES is not keyed by an INTEGER PRIMARY KEY Z_PK"),
                 id="attributes keyed by text"),
    pytest.param(ONE_ASSET + ATTRIBUTES.format("Z_PK INTEGER PRIMARY KEY, ZORIGINALFILENAME, ZASSET AS (Z_PK)"),
                 not_a_library("ZADDITIONALASSETATTRIBUTES has no ZASSET column"), id="generated join column"),
    # An untyped ZASSET cannot use its index against an integer key: every asset scans every row.
    pytest.param(ASSETS + ATTRIBUTES.format("Z_PK INTEGER PRIMARY KEY, ZASSET, ZORIGINALFILENAME")
                 + "CREATE INDEX by_asset ON ZADDITIONALASSETATTRIBUTES (ZASSET);"
                 + rows(10000, "INSERT INTO ZASSET SELECT i, 'u', 'f.jpg'") + ";"
                 + rows(10000, "INSERT INTO ZADDITIONALASSETATTRIBUTES SELECT i, i, 'o.jpg'") + ";",
                 not_a_library("reading its assets takes far more work than its size explains"), id="quadratic join"),
    pytest.param(ASSETS + KEYED_ATTRIBUTES + f"INSERT INTO ZASSET VALUES (1, 'u', {HALF_MEGABYTE});"
                 + rows(20000, "INSERT INTO ZADDITIONALASSETATTRIBUTES SELECT i, 1, 'o.jpg'") + ";",
                 not_a_library("its assets hold far more text than its size explains"), id="one asset, 20000 joins"),
    pytest.param("CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZUUID VARCHAR);"
                 + rows(20000, "INSERT INTO ZASSET SELECT i, 'u'") + ";"
                 + f"ALTER TABLE ZASSET ADD COLUMN ZFILENAME VARCHAR DEFAULT '{'x' * 524288}';",
                 not_a_library("its assets hold far more text than its size explains"), id="long default"),
    pytest.param(ASSETS + "INSERT INTO ZASSET VALUES (1, 'u', printf('%.*c', 2000000, 'x'));",
                 ["DataError", "string or blob too big"], id="2 MB file name"),
])
def test_hostile_library(tmp_path, script, outcome):
    path = tmp_path / "Photos.sqlite"
    with sqlite3.connect(path) as con:
        con.executescript(script)
    con.close()
    code = ("import sqlite3\nfrom quillmarsh.assetbook import load_assets\n"
            f"result = len(load_assets(sqlite3.connect({str(path)!r})))")
    assert run_capped(code) == outcome


@pytest.mark.parametrize("filename", ["f.jpg", "x" * 2_000_000])
def test_the_connection_is_left_as_it_was(tmp_path, filename):
    con = sqlite3.connect(tmp_path / "Photos.sqlite")
    con.executescript(ASSETS)
    con.execute("INSERT INTO ZASSET VALUES (1, 'u', ?)", (filename,))
    limit = con.getlimit(sqlite3.SQLITE_LIMIT_LENGTH)
    try:
        load_assets(con)
    except sqlite3.DataError:
        pass
    assert con.getlimit(sqlite3.SQLITE_LIMIT_LENGTH) == limit
    # No progress handler is left behind to abandon a long statement of the caller's.
    assert con.execute(rows(1_000_000, "SELECT count(*)")).fetchone() == (1_000_000,)
    con.close()


def test_a_ctrl_c_ends_a_long_reading(tmp_path):
    # Rows without a UUID make no record, so nothing but SQLite can look at signals.
    path = tmp_path / "Photos.sqlite"
    with sqlite3.connect(path) as con:
        con.executescript(ASSETS + rows(300000, "INSERT INTO ZASSET SELECT i, NULL, 'f.jpg'") + ";")
    con.close()
    # A Ctrl-C every millisecond, which counts only while the reader has the connection's length
    # limit lowered: while it reads.
    code = f"""
import signal, sqlite3
from quillmarsh.assetbook import load_assets
con = sqlite3.connect({str(path)!r})
con.setlimit(sqlite3.SQLITE_LIMIT_LENGTH, 5_000_000)

def on_alarm(signum, frame):
    if con.getlimit(sqlite3.SQLITE_LIMIT_LENGTH) != 5_000_000:
        raise KeyboardInterrupt

signal.signal(signal.SIGALRM, on_alarm)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    load_assets(con)
    result = "read"
except KeyboardInterrupt:
    result = "interrupted"
finally:
    signal.setitimer(signal.ITIMER_REAL, 0)
    con.close()
"""
    assert run_capped(code, timeout=20) == "interrupted"
