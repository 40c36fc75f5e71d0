import os
import shutil
import sqlite3
import stat
import time

import pytest

from tests.photos_library import add_asset, create_library
from quillmarsh.assetbook import DB_FILES, load_assets, open_copy

DB, WAL, SHM = DB_FILES


def snapshot(folder):
    """Everything a write would change: names, bytes, mode, modification and change times."""
    out = {}
    for name in sorted(os.listdir(folder)):
        st = os.stat(folder / name)
        out[name] = ((folder / name).read_bytes(), st.st_mode, st.st_mtime_ns, st.st_ctime_ns)
    return out


@pytest.fixture
def wal_raw(tmp_path):
    """A raw folder as the phone gives it: the newest asset lives only in Photos.sqlite-wal."""
    phone, raw = tmp_path / "phone", tmp_path / "raw"
    phone.mkdir()
    raw.mkdir()
    con = create_library(phone / DB, wal=True)
    add_asset(con, ZUUID="AAAA", ZFILENAME="IMG_0001.HEIC")
    con.commit()
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    add_asset(con, ZUUID="BBBB", ZFILENAME="IMG_0002.HEIC")
    con.commit()
    for name in DB_FILES:  # while the phone's connection is open, so the log is still there
        shutil.copy2(phone / name, raw / name)
    con.close()
    return raw


def test_copy_carries_the_log_and_leaves_the_raw_files_untouched(wal_raw, tmp_path):
    before = snapshot(wal_raw)
    work = tmp_path / "work" / "nested"
    con = open_copy(wal_raw, work)
    assert type(con) is sqlite3.Connection
    assert sorted(os.listdir(work)) == sorted(DB_FILES)
    assert [a.filename for a in load_assets(con)] == ["IMG_0001.HEIC", "IMG_0002.HEIC"]
    con.close()
    # SQLite merged and deleted the copy's log: what it would have done to the raw one.
    assert not (work / WAL).exists()
    assert snapshot(wal_raw) == before


def test_without_the_log_the_newest_rows_are_missing(wal_raw, tmp_path):
    only_db = tmp_path / "only_db"
    only_db.mkdir()
    shutil.copy2(wal_raw / DB, only_db / DB)
    con = open_copy(only_db, tmp_path / "work")
    assert [a.filename for a in load_assets(con)] == ["IMG_0001.HEIC"]
    con.close()


def test_copy_has_the_raw_times_and_permission_bits(tmp_path):
    raw = tmp_path / "raw"
    raw.mkdir()
    create_library(raw / DB).close()
    os.chmod(raw / DB, 0o640)
    # An access time after every other time of the file: SQLite's own read of the copy then
    # leaves it alone (relatime).
    times = (time.time_ns() + 3_600_123_456_789, 1_600_000_000_987_654_321)
    os.utime(raw / DB, ns=times)
    con = open_copy(raw, tmp_path / "work")
    st = os.stat(tmp_path / "work" / DB)
    assert (st.st_atime_ns, st.st_mtime_ns) == times
    assert stat.S_IMODE(st.st_mode) == 0o640
    assert load_assets(con) == []
    con.close()
    assert os.stat(raw / DB).st_mtime_ns == times[1]


def test_names_the_raw_folder_lacks_are_passed_over(tmp_path):
    raw, work = tmp_path / "raw", tmp_path / "work"
    raw.mkdir()
    work.mkdir()
    con = create_library(raw / DB)
    add_asset(con, ZUUID="CCCC", ZFILENAME="new.jpg")
    con.commit()
    con.close()
    (work / DB).write_bytes(b"an older copy, replaced")
    (work / SHM).write_bytes(b"left as it is")
    con = open_copy(raw, work)
    assert (work / DB).read_bytes() == (raw / DB).read_bytes()
    assert (work / SHM).read_bytes() == b"left as it is"
    assert not (work / WAL).exists()
    con.close()


def test_missing_raw_folder_gives_an_empty_database(tmp_path):
    con = open_copy(tmp_path / "absent", tmp_path / "work")
    with pytest.raises(ValueError, match=r"^This doesn't look like an iPhone photo library database \(no ZASSET"):
        load_assets(con)
    con.close()
    assert os.listdir(tmp_path / "work") == [DB]


@pytest.mark.parametrize("work", ["raw", "raw/.", "link"])
def test_working_in_the_raw_folder_is_refused(tmp_path, work):
    raw = tmp_path / "raw"
    raw.mkdir()
    os.symlink(raw, tmp_path / "link")
    create_library(raw / DB).close()
    before = snapshot(raw)
    with pytest.raises(shutil.SameFileError, match="are the same folder"):
        open_copy(raw, tmp_path / work)
    assert snapshot(raw) == before


def test_empty_raw_folder_as_work_folder_gets_no_database(tmp_path):
    with pytest.raises(shutil.SameFileError):
        open_copy(tmp_path, tmp_path)
    assert os.listdir(tmp_path) == []


def test_file_system_errors_reach_the_caller(tmp_path):
    raw, work = tmp_path / "raw", tmp_path / "work"
    raw.mkdir()
    create_library(raw / DB).close()
    (raw / WAL).mkdir()  # not a file: the copy of the log fails after the database's
    with pytest.raises(OSError) as failure:
        open_copy(raw, work)
    assert failure.value.filename == str(raw / WAL)
    assert os.listdir(work) == [DB]

    (tmp_path / "plain").write_bytes(b"")
    with pytest.raises(OSError) as failure:
        open_copy(raw, tmp_path / "plain" / "work")
    assert failure.value.errno is not None and failure.value.filename.endswith("work")


def test_paths_may_be_text(tmp_path):
    con = open_copy(str(tmp_path / "raw"), str(tmp_path / "work"))
    con.close()
    assert (tmp_path / "work" / DB).exists()


@pytest.mark.parametrize("raw, work, error", [
    ("\ud800", "work", UnicodeEncodeError),
    ("raw", "\ud800", UnicodeEncodeError),
    (5, "work", TypeError),
])
def test_paths_that_name_no_file(tmp_path, raw, work, error):
    with pytest.raises(error):
        open_copy(tmp_path / raw if isinstance(raw, str) else raw, tmp_path / work)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("content", [
    b"this is not a database, only some text " * 200,
    "damaged",
])
def test_bad_database_files_raise_sqlite_errors(tmp_path, content):
    raw = tmp_path / "raw"
    raw.mkdir()
    if content == "damaged":
        con = create_library(raw / DB)
        for i in range(300):
            add_asset(con, ZUUID=f"{i:032X}", ZFILENAME=f"IMG_{i:04d}.HEIC", ZDIRECTORY="DCIM/100APPLE" * 5)
        con.commit()
        con.close()
        data = bytearray((raw / DB).read_bytes())
        page = int.from_bytes(data[16:18], "big")
        data[3 * page: len(data) - page] = b"\xa5" * (len(data) - 4 * page)  # the table's pages
        (raw / DB).write_bytes(bytes(data))
    else:
        (raw / DB).write_bytes(content)
    con = open_copy(raw, tmp_path / "work")
    with pytest.raises(sqlite3.DatabaseError):
        load_assets(con)
    con.close()
