"""Opening a backup: the Entry and Backup records, the steps of Backup.open for plain and
encrypted backups, the reading of Manifest.db, the device record and the phone."""
import dataclasses
import errno
import os
import sqlite3
import stat
import struct
import tempfile
import threading
from datetime import datetime

import pytest

from quillmarsh import backup
from tests.backup_keys import PASSWORD, encrypt_file
from tests.backups import DOMAIN, FILE, FOLDER, Stored, build, file_id, folder_row, plain_db_bytes, untouched
from tests.capped import run_capped

JPEG = b"\xff\xd8 a picture \xff\xd9"
# The rows of the Part's example: what each relativePath becomes.
EXAMPLE = [
    folder_row("Media"),
    folder_row("Media/DCIM"),
    folder_row("Media/DCIM/100APPLE"),
    Stored("Media/DCIM/100APPLE/IMG_0001.JPG", JPEG),
    Stored("Media/PhotoData/Photos.sqlite", b"library"),
    Stored("MediaX/a.JPG", b"x"),
    Stored("Media/DCIM/100APPLE/IMG_0002.JPG", b"other domain", domain="HomeDomain"),
]
SKIPPED_ROWS = [("e" * 40, DOMAIN, "", FILE, None), ("f" * 40, DOMAIN, None, FILE, None)]


@pytest.fixture
def tempdir(tmp_path, monkeypatch):
    """The temporary folder that open uses, the interpreter's and the system's, which must be
    empty again after every call."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    monkeypatch.setenv("TMPDIR", str(folder))
    yield folder
    assert list(folder.iterdir()) == []


def opened(built, password=PASSWORD):
    return backup.Backup.open(backup.read_info(built.folder), password)


@pytest.fixture(params=[False, True], ids=["plain", "encrypted"])
def example(request, tmp_path, tempdir):
    return build(tmp_path / "b", EXAMPLE, rows=SKIPPED_ROWS, encrypted=request.param)


def test_records():
    assert [f.name for f in dataclasses.fields(backup.Entry)] == ["file_id", "flags", "record"]
    with pytest.raises(TypeError):
        backup.Entry("a", 1)
    assert backup.Entry("a", 1, None) == backup.Entry(file_id="a", flags=1, record=None)
    assert [f.name for f in dataclasses.fields(backup.Backup)] == ["info", "entries", "children", "keybag", "lock"]


def test_a_backup_made_from_its_record_has_its_own_empty_fields(tmp_path):
    info = backup.read_info(build(tmp_path / "b").folder)
    one, two = backup.Backup(info), backup.Backup(info)
    assert (one.entries, one.children, one.keybag) == ({}, {}, None)
    assert one.entries is not two.entries and one.children is not two.children
    assert type(one.lock) is type(threading.Lock()) and one.lock is not two.lock
    with one.lock:
        assert not one.lock.acquire(blocking=False)  # not re-entrant
    one.entries["/x"] = backup.Entry("a", 1, None)
    assert two.entries == {}


def test_the_example_rows(example):
    b = opened(example)
    assert list(b.entries) == ["/", "/DCIM", "/DCIM/100APPLE", "/DCIM/100APPLE/IMG_0001.JPG", "/PhotoData/Photos.sqlite"]
    assert b.children == {"/": ["DCIM"], "/DCIM": ["100APPLE"], "/DCIM/100APPLE": ["IMG_0001.JPG"],
                          "/PhotoData": ["Photos.sqlite"]}
    photo = EXAMPLE[3]
    entry = b.entries["/DCIM/100APPLE/IMG_0001.JPG"]
    assert (entry.file_id, entry.flags) == (photo.file_id, FILE)
    assert backup._file_record(entry.record)[2] == len(JPEG)
    assert b.entries["/DCIM"].flags == FOLDER
    assert (b.keybag is not None) == b.info.encrypted and b.udid == b.info.udid


def test_a_later_row_replaces_the_entry_at_the_first_place(tmp_path):
    rows = [("1" * 40, DOMAIN, "Media/DCIM/a.JPG", FILE, None), ("2" * 40, DOMAIN, "Media/DCIM/b.JPG", FILE, None),
            ("3" * 40, DOMAIN, "Media/DCIM/a.JPG", FOLDER, b"later"), ("4" * 40, DOMAIN, "Media/", FOLDER, None),
            ("5" * 40, DOMAIN, "Media", FILE, None)]
    b = opened(build(tmp_path / "b", rows=rows))
    assert list(b.entries) == ["/DCIM/a.JPG", "/DCIM/b.JPG", "/"]
    assert b.entries["/DCIM/a.JPG"] == backup.Entry("3" * 40, FOLDER, b"later")
    assert b.entries["/"].file_id == "5" * 40
    assert b.children == {"/DCIM": ["a.JPG", "b.JPG"]}


def test_folders_are_listed_only_through_rows_of_their_own(tmp_path):
    rows = [("1" * 40, DOMAIN, "Media/PhotoData/Thumbnails/V2/a", FILE, None),
            ("2" * 40, DOMAIN, "Media/PhotoData", None, None), ("3" * 40, DOMAIN, "Media/Ünïcode ✓/é", 7, None)]
    b = opened(build(tmp_path / "b", rows=rows))
    assert b.children == {"/PhotoData/Thumbnails/V2": ["a"], "/": ["PhotoData"], "/Ünïcode ✓": ["é"]}
    assert b.entries["/PhotoData"].flags == 0 and b.entries["/Ünïcode ✓/é"].flags == 7


def test_a_domain_without_rows_opens_empty(tmp_path):
    b = opened(build(tmp_path / "b", [Stored("Media/DCIM/a.JPG", domain="HomeDomain")]))
    assert (b.entries, b.children) == ({}, {})


@pytest.mark.parametrize(
    "file_id, flags, record, entry",
    [
        ("a" * 40, None, None, ("a" * 40, 0, None)),
        ("a" * 40, "1", b"\x00rec", ("a" * 40, 1, b"\x00rec")),
        ("a" * 40, " 2 ", None, ("a" * 40, 2, None)),
        ("a" * 40, "", None, ("a" * 40, 0, None)),
        ("a" * 40, 2.75, None, ("a" * 40, 2, None)),
        ("a" * 40, b"3", None, ("a" * 40, 3, None)),
        ("a" * 40, -5, None, ("a" * 40, -5, None)),
        ("a" * 40, 2**63 - 1, None, ("a" * 40, 2**63 - 1, None)),
        ("a" * 40, 1, "an XML record, as text", ("a" * 40, 1, b"an XML record, as text")),
        ("a" * 40, 1, 42, ("a" * 40, 1, b"42")),
        ("a" * 40, 1, b"", ("a" * 40, 1, b"")),
        (12345, 1, None, ("12345", 1, None)),
        (None, 1, None, (None, 1, None)),
        (b"\xffid", 1, None, ("\ufffdid", 1, None)),
    ],
)
def test_columns_of_any_type(tmp_path, file_id, flags, record, entry):
    b = opened(build(tmp_path / "b", rows=[(file_id, DOMAIN, "Media/x", flags, record)]))
    assert b.entries == {"/x": backup.Entry(*entry)}


@pytest.mark.parametrize("relative", [b"Media/x", 5, "MediaX", "media/x", "/Media/x", "Medi"])
def test_paths_that_are_no_text_under_media_are_skipped(tmp_path, relative):
    b = opened(build(tmp_path / "b", rows=[("a" * 40, DOMAIN, relative, FILE, None)]))
    assert b.entries == {}


@pytest.mark.parametrize("flags", ["abc", "0x10", b"\x01", float("inf")])
def test_flags_that_are_no_number_make_the_list_unreadable(tmp_path, flags):
    built = build(tmp_path / "b", rows=[("a" * 40, DOMAIN, "Media/x", flags, None)])
    with untouched(built.folder), pytest.raises(backup.BackupError) as e:
        opened(built)
    assert e.value.args[0].startswith("This backup's list of files couldn't be read (")
    assert e.value.args[0].endswith(").") and isinstance(e.value.__cause__, (ValueError, OverflowError))


def damaged_db():
    data = bytearray(plain_db_bytes([(file_id(DOMAIN, f"Media/{i}"), DOMAIN, f"Media/{i}", FILE, bytes(200))
                                     for i in range(300)]))
    data[4096:len(data) - 4096] = b"\xa5" * (len(data) - 8192)  # the pages between the first and the last
    return bytes(data)


def db_without_files():
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE Other (x)")
    return con.serialize()


def db_with_other_columns():
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE Files (fileID, domain)")
    return con.serialize()


@pytest.mark.parametrize(
    "content, cause, text",
    [
        (b"This is no database, but some text long enough to be read as one." * 100, sqlite3.DatabaseError,
         "file is not a database"),
        (b"", sqlite3.OperationalError, "no such table: Files"),
        (db_without_files(), sqlite3.OperationalError, "no such table: Files"),
        (db_with_other_columns(), sqlite3.OperationalError, "no such column: relativePath"),
        (damaged_db(), sqlite3.DatabaseError, "database disk image is malformed"),
    ],
    ids=["text", "empty", "no-table", "no-column", "damaged"],
)
def test_a_list_that_cannot_be_read(tmp_path, example, content, cause, text):
    info = backup.read_info(example.folder)
    if info.encrypted:
        if not content:  # decrypted, it is one block of padding
            cause, text = sqlite3.DatabaseError, "file is not a database"
        content = encrypt_file(example.manifest_key, content)
    (example.folder / "Manifest.db").write_bytes(content)
    with untouched(example.folder), pytest.raises(backup.BackupError) as e:
        backup.Backup.open(info, PASSWORD)
    assert e.value.args == (f"This backup's list of files couldn't be read ({text}).",)
    assert type(e.value.__cause__) is cause and e.value.__cause__.args == (text,)
    assert not isinstance(e.value, backup.WrongPassword)


def test_a_list_that_cannot_be_opened_gives_the_database_error(tmp_path):
    built = build(tmp_path / "b")
    info = backup.read_info(built.folder)
    (built.folder / "Manifest.db").unlink()
    with pytest.raises(sqlite3.OperationalError, match="unable to open database file") as e:
        backup.Backup.open(info)
    assert not isinstance(e.value, backup.BackupError)
    assert not (built.folder / "Manifest.db").exists()  # opened read-only, so never created


@pytest.mark.parametrize("name", ["a?mode=rwc", "b#frag", "c%41%2F", "d e", "é ✓", "file:f", "g;h&i=j"])
def test_folder_names_that_mean_something_in_a_uri(tmp_path, name):
    b = opened(build(tmp_path / name, [Stored("Media/DCIM/a.JPG", JPEG)]))
    assert list(b.entries) == ["/DCIM/a.JPG"]


def test_load_reads_a_database_read_only(tmp_path):
    built = build(tmp_path / "b", [Stored("Media/DCIM/a.JPG", JPEG)])
    db = built.folder / "Manifest.db"
    os.chmod(db, stat.S_IRUSR)
    os.chmod(built.folder, stat.S_IRUSR | stat.S_IXUSR)
    try:
        b = backup.Backup(backup.read_info(built.folder))
        assert b._load(str(db)) is None and list(b.entries) == ["/DCIM/a.JPG"]
    finally:
        os.chmod(built.folder, stat.S_IRWXU)


@pytest.mark.parametrize("db, error", [("\ud800", UnicodeEncodeError), (5, TypeError)])
def test_load_takes_a_path(tmp_path, db, error):
    b = backup.Backup(backup.read_info(build(tmp_path / "b").folder))
    with pytest.raises(error):
        b._load(db)


def numbered(n, select):
    """An INSERT ... SELECT (or a view's SELECT) of n rows; `i` counts them from 1."""
    return f"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {n}) {select} FROM n"


def unreadable(text):
    return ["BackupError", f"This backup's list of files couldn't be read ({text})."]


COLUMNS = "fileID, domain, relativePath, flags, file"
ROW = "SELECT 'id' || i AS fileID, 'CameraRollDomain' AS domain, 'Media/' || i AS relativePath, 1 AS flags"
NOT_PLAIN = unreadable("Files is not a plain table")
# Written straight into sqlite_master: SQLite would take minutes to create them one by one.
CHAINED_VIEWS = (
    f"CREATE TABLE v0 ({COLUMNS}); PRAGMA writable_schema = ON;"
    + numbered(30000, "INSERT INTO sqlite_master SELECT 'view', iif(i < 30000, 'v' || i, 'Files'), "
                      "iif(i < 30000, 'v' || i, 'Files'), 0, 'CREATE VIEW ' || iif(i < 30000, 'v' || i, 'Files') "
                      "|| ' AS SELECT * FROM v' || (i - 1)") + ";")
# Worked out for every row: a megabyte of text each time, one instruction for SQLite. Declared
# once the rows are in, which SQLite would otherwise work out as they are inserted.
SLOW_DOMAIN = "substr(printf('%.*c', 1000000 + length(relativePath) * 0, 'x'), 1, 0) || 'CameraRollDomain'"
GENERATED_DOMAIN = (
    "CREATE TABLE Files (fileID, relativePath, flags, file);"
    + numbered(20000, "INSERT INTO Files SELECT i, 'Media/' || i, 1, NULL") + "; PRAGMA writable_schema = ON;"
    + "UPDATE sqlite_master SET sql = 'CREATE TABLE Files (fileID, relativePath, flags, file, domain AS ("
    + SLOW_DOMAIN.replace("'", "''") + "))' WHERE name = 'Files';")


@pytest.mark.parametrize("script, outcome", [
    pytest.param(f"CREATE VIEW Files AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) {ROW}, "
                 "NULL AS file FROM n;", NOT_PLAIN, id="endless view"),
    pytest.param(f"CREATE VIEW Files AS {numbered(20, ROW + ', zeroblob(500000000) AS file')};", NOT_PLAIN,
                 id="twenty 500 MB blobs"),
    pytest.param(CHAINED_VIEWS, NOT_PLAIN, id="30000 chained views"),
    pytest.param(f"CREATE VIRTUAL TABLE Files USING fts5({COLUMNS});", NOT_PLAIN, id="virtual table"),
    pytest.param(GENERATED_DOMAIN, unreadable("Files.domain is a generated column"), id="generated domain"),
    pytest.param("CREATE TABLE Files (fileID, domain, relativePath, flags);"
                 + numbered(20000, "INSERT INTO Files SELECT i, 'CameraRollDomain', 'Media/' || i, 1")
                 + f"; ALTER TABLE Files ADD COLUMN file DEFAULT '{'x' * 524288}';",
                 unreadable("its rows hold far more data than its size explains"), id="long default"),
    # Compared as declared, every row would scan the default's megabyte of trailing spaces.
    pytest.param("CREATE TABLE Files (fileID, relativePath, flags, file);"
                 + numbered(100000, "INSERT INTO Files SELECT i, 'Media/' || i, 1, NULL")
                 + f"; ALTER TABLE Files ADD COLUMN domain COLLATE RTRIM DEFAULT 'X{' ' * 1000000}';"
                 "INSERT INTO Files VALUES ('a', 'Media/a', 1, NULL, 'CameraRollDomain');",
                 ["/a"], id="trailing spaces"),
    pytest.param(f"CREATE TABLE Files ({COLUMNS});"
                 "INSERT INTO Files VALUES ('a', 'CameraRollDomain', 'Media/a', 1, zeroblob(2000000));",
                 unreadable("string or blob too big"), id="2 MB record"),
])
def test_a_hostile_list(tmp_path, script, outcome):
    built = build(tmp_path / "b")
    db = built.folder / "Manifest.db"
    db.unlink()
    with sqlite3.connect(db) as con:
        con.executescript(script)
    con.close()
    code = f"from quillmarsh import backup\nresult = list(backup.Backup.open(backup.read_info({str(built.folder)!r})).entries)"
    with untouched(built.folder):
        assert run_capped(code, timeout=30) == outcome


@pytest.mark.parametrize("make", ["os.mkfifo(db)", "os.symlink('/dev/zero', db)"], ids=["fifo", "device"])
def test_a_list_that_is_no_regular_file_gives_the_database_error(tmp_path, make):
    built = build(tmp_path / "b")
    code = (f"import os\nfrom quillmarsh import backup\ninfo = backup.read_info({str(built.folder)!r})\n"
            f"db = os.path.join(info.path, 'Manifest.db')\nos.unlink(db)\n{make}\nbackup.Backup.open(info)")
    assert run_capped(code, timeout=20) == ["OperationalError", "unable to open database file"]


def test_a_ctrl_c_ends_a_long_reading(tmp_path):
    # Rows of other domains only: no entry is made, so nothing but SQLite can look at signals.
    built = build(tmp_path / "b")
    db = built.folder / "Manifest.db"
    db.unlink()
    with sqlite3.connect(db) as con:
        con.executescript(f"CREATE TABLE Files ({COLUMNS});"
                          + numbered(300000, "INSERT INTO Files SELECT i, 'HomeDomain', 'Library/' || i, 1, NULL"))
    con.close()
    # A Ctrl-C every millisecond, which counts only while the list is open.
    code = f"""
import os, signal
from quillmarsh import backup
info = backup.read_info({str(built.folder)!r})
db = os.path.realpath({str(db)!r})

def on_alarm(signum, frame):
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{{fd}}") == db:
                raise KeyboardInterrupt
        except OSError:
            pass

signal.signal(signal.SIGALRM, on_alarm)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    backup.Backup.open(info)
    result = "opened"
except KeyboardInterrupt:
    result = "interrupted"
finally:
    signal.setitimer(signal.ITIMER_REAL, 0)
"""
    assert run_capped(code, timeout=20) == "interrupted"


LOGGED = ("b" * 40, DOMAIN, "Media/DCIM/b.JPG", FILE, None)


@pytest.mark.parametrize("log, paths", [
    ("absent", ["/DCIM/a.JPG"]),
    ("empty", ["/DCIM/a.JPG"]),
    ("header only", ["/DCIM/a.JPG"]),
    ("with pages", ["/DCIM/a.JPG", "/DCIM/b.JPG"]),
])
def test_a_wal_mode_list_is_read_without_writing_beside_it(tmp_path, tempdir, log, paths):
    built = build(tmp_path / "b", [Stored("Media/DCIM/a.JPG", JPEG)], wal_rows=[LOGGED])
    wal = built.folder / "Manifest.db-wal"
    if log == "absent":
        wal.unlink()
    elif log != "with pages":
        wal.write_bytes(wal.read_bytes()[:0 if log == "empty" else 32])
    with untouched(built.folder):
        assert list(opened(built).entries) == paths


@pytest.mark.parametrize("where", ["opening", "rows"])
def test_the_copy_of_a_list_and_its_log_is_gone_whatever_fails(tmp_path, tempdir, where):
    built = build(tmp_path / "b", wal_rows=[("b" * 40, DOMAIN, "Media/b", "no number", None)])
    if where == "opening":
        (built.folder / "Manifest.db").write_bytes(b"no database" * 1000)
    with untouched(built.folder), pytest.raises(backup.BackupError):
        opened(built)


def test_a_log_that_is_no_regular_file_is_passed_over(tmp_path):
    built = build(tmp_path / "b", [Stored("Media/DCIM/a.JPG", JPEG)], wal_rows=[])
    os.mkfifo(built.folder / "Manifest.db-wal")
    code = f"from quillmarsh import backup\nresult = list(backup.Backup.open(backup.read_info({str(built.folder)!r})).entries)"
    with untouched(built.folder):
        assert run_capped(code, timeout=20) == ["/DCIM/a.JPG"]


def test_an_encrypted_wal_mode_list_leaves_nothing_beside_its_copy(tmp_path, tempdir):
    built = build(tmp_path / "b", [Stored("Media/DCIM/a.JPG", JPEG)], encrypted=True, wal_rows=[])
    with untouched(built.folder):
        assert list(opened(built).entries) == ["/DCIM/a.JPG"]


def test_an_unsupported_backup_is_refused_first(tmp_path, monkeypatch):
    built = build(tmp_path / "b", encrypted=True)
    (built.folder / "Manifest.db").unlink()
    info = backup.read_info(built.folder)
    monkeypatch.setattr(backup, "_plist", None)
    for password in (None, "", PASSWORD):
        with pytest.raises(backup.BackupError) as e:
            backup.Backup.open(info, password)
        assert e.value.args == ("This backup is from iOS 10.1 or earlier, which Lumenhatch can't read.",)
        assert type(e.value) is backup.BackupError


@pytest.mark.parametrize("password", [None, ""])
def test_an_encrypted_backup_needs_a_password_before_anything_is_read(tmp_path, tempdir, password):
    built = build(tmp_path / "b", encrypted=True)
    info = backup.read_info(built.folder)
    (built.folder / "Manifest.plist").unlink()
    with pytest.raises(backup.WrongPassword) as e:
        backup.Backup.open(info, password)
    assert e.value.args == ("This backup is encrypted. Enter the backup password to open it.",)


def test_a_plain_backup_ignores_a_password(tmp_path):
    b = opened(build(tmp_path / "b", [Stored("Media/a", b"")]), "any password")
    assert list(b.entries) == ["/a"] and b.keybag is None


def test_the_keybag_stays_unlocked_with_the_backup(tmp_path, tempdir):
    built = build(tmp_path / "b", encrypted=True)
    b = opened(built)
    assert b.keybag.keys == built.keybag.keys


def test_a_wrong_password_fails_before_a_copy_exists(tmp_path, tempdir, monkeypatch):
    made = []
    monkeypatch.setattr(tempfile, "mkstemp", lambda *a, **k: made.append(1))
    with pytest.raises(backup.WrongPassword, match="That password doesn't open this backup"):
        opened(build(tmp_path / "b", encrypted=True), "wrong")
    assert made == []


@pytest.mark.parametrize(
    "changes, error, text",
    [
        ({"BackupKeyBag": None}, KeyError, "'BackupKeyBag'"),
        ({"ManifestKey": None}, KeyError, "'ManifestKey'"),
        ({"ManifestKey": b"\x04\x00\x00"}, struct.error, "unpack requires a buffer of 4 bytes"),
        ({"ManifestKey": "text"}, TypeError, None),
        ({"ManifestKey": struct.pack("<i", 99) + bytes(40)}, backup.BackupError,
         "This backup has no key for protection class 99."),
        ({"ManifestKey": struct.pack("<i", 4) + bytes(40)}, backup.BackupError,
         "A file in this backup is damaged and couldn't be unlocked."),
    ],
)
def test_malformed_manifest_values(tmp_path, tempdir, changes, error, text):
    built = build(tmp_path / "b", encrypted=True, manifest=changes)
    with untouched(built.folder), pytest.raises(error) as e:
        opened(built)
    assert text is None or str(e.value) == text


def test_a_manifest_that_is_no_dictionary(tmp_path, tempdir):
    built = build(tmp_path / "b", encrypted=True)
    info = backup.read_info(built.folder)
    (built.folder / "Manifest.plist").write_bytes(b'<plist version="1.0"><array/></plist>')
    with pytest.raises(KeyError, match="BackupKeyBag"):
        backup.Backup.open(info, PASSWORD)


def test_the_decrypted_copy(tmp_path, tempdir, monkeypatch):
    built = build(tmp_path / "b", EXAMPLE, encrypted=True)
    seen = []
    load = backup.Backup._load

    def spy(self, db):
        st = os.stat(db)
        seen.append((os.path.dirname(db), str(db).endswith(".db"), st.st_size, stat.S_IMODE(st.st_mode)))
        with open(db, "rb") as f:
            seen.append(f.read()[-16:])
        return load(self, db)

    monkeypatch.setattr(backup.Backup, "_load", spy)
    b = opened(built)
    size = os.path.getsize(built.folder / "Manifest.db")
    assert seen[0] == (str(tempdir), True, size, 0o600)
    pad = seen[1][-1]
    assert 1 <= pad <= 16 and seen[1].endswith(bytes([pad]) * pad)  # the padding stays in the copy
    assert len(b.entries) == 5


def interrupt(*args):
    raise KeyboardInterrupt


@pytest.mark.parametrize("where", ["decrypt", "load", "ragged", "missing", "unreadable-copy"])
def test_the_copy_is_gone_whatever_fails(tmp_path, tempdir, monkeypatch, where):
    built = build(tmp_path / "b", EXAMPLE, encrypted=True)
    info = backup.read_info(built.folder)
    db = built.folder / "Manifest.db"
    expected = KeyboardInterrupt
    if where == "decrypt":
        monkeypatch.setattr(backup, "_decryptor", lambda key: type("Stopped", (), {"update": interrupt})())
    elif where == "load":
        monkeypatch.setattr(backup.Backup, "_load", interrupt)
    elif where == "ragged":
        db.write_bytes(db.read_bytes()[:-3])
        expected = ValueError
    elif where == "missing":
        db.unlink()
        expected = FileNotFoundError
    else:
        db.write_bytes(encrypt_file(built.manifest_key, b"not a database" * 100))
        expected = backup.BackupError
    with untouched(built.folder), pytest.raises(expected):
        backup.Backup.open(info, PASSWORD)


def test_a_copy_that_cannot_be_made(tmp_path, monkeypatch):
    built = build(tmp_path / "b", encrypted=True)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "absent"))
    with pytest.raises(FileNotFoundError):
        opened(built)


@pytest.mark.parametrize(
    "date, text",
    [(datetime(2024, 5, 1, 8, 30), "2024-05-01T08:30:00"), (datetime(2023, 1, 2, 3, 4, 5, 6), "2023-01-02T03:04:05.000006"),
     (None, None)],
)
def test_device_record(tmp_path, date, text):
    built = build(tmp_path / "b", info={"Last Backup Date": date}, manifest={"Date": None} if date is None else None)
    b = opened(built)
    assert list(b.device().items()) == [
        ("state", "ready"), ("udid", b.info.udid), ("name", "Anna's iPhone"), ("model", "iPhone12,1"),
        ("ios", "17.4"), ("wifi", False), ("backup", True), ("backup_id", "b"), ("backup_date", text),
        ("message", "Using a backup of Anna's iPhone on this computer, instead of the iPhone."),
    ]
    assert b.device() is not b.device()


def test_each_phone_is_new_and_shares_the_backup(tmp_path):
    b = opened(build(tmp_path / "b", [Stored("Media/a")]))
    one, two = b.phone(), b.phone()
    assert one is not two and one.backup is b and two.backup is b
    assert isinstance(one, backup.BackupPhone) and one.udid == b.udid == "00008030-001A2B3C4D5E6F70"


@pytest.mark.parametrize("password", [b"pw-secret", bytearray(b"pw-secret"), 271828])
def test_a_password_of_another_type_is_named_never_shown(tmp_path, tempdir, password):
    built = build(tmp_path / "b", encrypted=True)
    with untouched(built.folder), pytest.raises(TypeError) as e:
        opened(built, password)
    assert str(e.value) == f"the password must be str or None, not {type(password).__name__}"


@pytest.mark.parametrize(
    "call, text",
    [(lambda info: backup.Backup.open(info, "pw-secret", "more"), "Backup.open() takes at most 2 arguments (3 given)"),
     (lambda info: backup.Backup.open(info, pasword="pw-secret"),
      "Backup.open() got an unexpected keyword argument 'pasword'"),
     (lambda info: backup.Backup.open(password="pw-secret"), "Backup.open() missing required argument 'info'")],
    ids=["one too many", "unknown keyword", "no info"],
)
def test_a_call_that_fits_no_form_of_open_shows_no_argument(tmp_path, call, text):
    info = backup.read_info(build(tmp_path / "b", encrypted=True).folder)
    with pytest.raises(TypeError) as e:
        call(info)
    assert str(e.value) == text


@pytest.mark.skipif(os.name == "nt", reason="needs a named pipe and /dev/zero")
@pytest.mark.parametrize("kind", ["fifo", "endless"])
def test_an_encrypted_list_that_is_no_regular_file_is_refused(tmp_path, kind):
    """Decrypted as it stands, a FIFO would wait for a writer for good and a link to /dev/zero
    would fill the temporary folder: neither is read, the copy is gone, the backup unchanged."""
    built = build(tmp_path / "b", EXAMPLE, encrypted=True)
    db = built.folder / "Manifest.db"
    db.unlink()
    if kind == "fifo":
        os.mkfifo(db)
    else:
        db.symlink_to("/dev/zero")
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    code = f"""
import tempfile
tempfile.tempdir = {str(temporary)!r}
from quillmarsh import backup
try:
    backup.Backup.open(backup.read_info({str(built.folder)!r}), {PASSWORD!r})
    result = "opened"
except OSError as e:
    result = [type(e).__name__, e.errno]
"""
    with untouched(built.folder):
        assert run_capped(code, timeout=20) == ["OSError", errno.EINVAL]
    assert list(temporary.iterdir()) == []
