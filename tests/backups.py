"""Backup folders built the way Apple's software writes them: Info.plist, Manifest.plist, the
Manifest.db list of files with its Files table of archived MBFile records, and the stored files
under their two-character folders. An encrypted backup has its keybag in Manifest.plist, its
Manifest.db encrypted under the ManifestKey, and every stored file encrypted with a key of its
own, wrapped with the class key of its protection class."""
import hashlib
import os
import plistlib
import stat
import sqlite3
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path

from tests.backup_keys import Keybag, encrypt_file, file_record

DOMAIN = "CameraRollDomain"
FILE, FOLDER = 1, 2
UDID = "00008030-001A2B3C4D5E6F70"
DATE = datetime(2024, 5, 1, 8, 30)

SCHEMA = (
    "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB)",
    "CREATE INDEX FilesDomainIdx ON Files(domain)",
    "CREATE INDEX FilesRelativePathIdx ON Files(relativePath)",
    "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB)",
)


# A recorded size of "none": the record carries no Size at all.
NO_SIZE = object()


def file_id(domain, relative_path):
    """The name a backup stores a file under: the SHA-1 of its domain and path."""
    return hashlib.sha1(f"{domain}-{relative_path}".encode()).hexdigest()


@dataclass
class Stored:
    """One file of the backup. `content` None gives the row without a stored file (a folder,
    or a file whose stored copy is missing). In an encrypted backup `key` None makes a record
    without an EncryptionKey; `size` overrides the recorded size (None: the content's length,
    `NO_SIZE`: none recorded)."""

    relative_path: str
    content: bytes | None = b""
    flags: int | None = FILE
    domain: str = DOMAIN
    protection_class: int = 3
    key: bytes | None = field(default_factory=lambda: os.urandom(32))
    size: object = None
    record: bytes | None = None  # a record of the test's own, written as it is

    @property
    def file_id(self):
        return file_id(self.domain, self.relative_path)


def folder_row(relative_path, domain=DOMAIN):
    return Stored(relative_path, None, FOLDER, domain, key=None)


def stored_path(folder, fid):
    return Path(folder, fid[:2], fid)


@dataclass
class Built:
    folder: Path
    keybag: Keybag | None
    manifest_key: bytes | None


def write_db(path, rows, *, wal=False):
    """A Manifest.db of (fileID, domain, relativePath, flags, file) rows; with `wal` in WAL mode,
    every row checkpointed into the database."""
    con = sqlite3.connect(path)
    if wal:
        con.execute("PRAGMA journal_mode=WAL")
    with con:
        for statement in SCHEMA:
            con.execute(statement)
        con.executemany("INSERT OR REPLACE INTO Files VALUES (?, ?, ?, ?, ?)", rows)
    con.close()


def plain_db_bytes(rows, *, wal=False):
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp, "Manifest.db")
        write_db(path, rows, wal=wal)
        return path.read_bytes()


def logged_rows(db, rows):
    """The write-ahead log that adds `rows` to the WAL-mode database `db` (its bytes), as the
    writer leaves it before a checkpoint: the database's own bytes stay as they are."""
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp, "Manifest.db")
        path.write_bytes(db)
        con = sqlite3.connect(path)
        con.execute("PRAGMA wal_autocheckpoint=0")
        with con:
            con.executemany("INSERT OR REPLACE INTO Files VALUES (?, ?, ?, ?, ?)", rows)
        log = Path(tmp, "Manifest.db-wal").read_bytes()  # while the connection still holds it
        con.close()
        return log


def build(folder, files=(), *, encrypted=False, keybag=None, rows=(), manifest=None, info=None,
          manifest_class=4, udid=UDID, wal_rows=None):
    """Writes a backup of `files` (Stored) and further raw `rows` into `folder`. `manifest` and
    `info` add keys to (or, set to None inside, drop keys from) the two property lists. With
    `wal_rows` (raw rows) Manifest.db is in WAL mode, and a Manifest.db-wal beside it holds those
    rows when there are any (a plain backup's only)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    if encrypted and keybag is None:
        keybag = Keybag()
    all_rows = []
    for f in files:
        if f.record is not None:
            record = f.record
        elif keybag is not None:
            size = len(f.content or b"") if f.size is None else f.size
            blob = keybag.wrapped(f.protection_class, f.key) if f.key is not None else None
            record = file_record(f.protection_class, blob, None if size is NO_SIZE else size, path=f.relative_path)
        else:
            record = file_record(f.protection_class, None, len(f.content or b""), path=f.relative_path)
        all_rows.append((f.file_id, f.domain, f.relative_path, f.flags, record))
        if f.content is not None:
            place = stored_path(folder, f.file_id)
            place.parent.mkdir(exist_ok=True)
            place.write_bytes(encrypt_file(f.key, f.content) if keybag is not None and f.key else f.content)
    all_rows.extend(rows)

    lockdown = {"DeviceName": "Anna's iPhone", "ProductType": "iPhone12,1", "ProductVersion": "17.4",
                "UniqueDeviceID": udid, "BuildVersion": "21E219"}
    plist = {"Version": "10.0", "Date": DATE, "IsEncrypted": keybag is not None, "Lockdown": lockdown,
             "SystemDomainsVersion": "24.0", "WasPasscodeSet": True, "Applications": {}}
    db = plain_db_bytes(all_rows, wal=wal_rows is not None)
    if wal_rows:
        assert keybag is None, "an encrypted backup's Manifest.db has no log"
        (folder / "Manifest.db-wal").write_bytes(logged_rows(db, wal_rows))
    manifest_key = None
    if keybag is not None:
        manifest_key = os.urandom(32)
        plist["BackupKeyBag"] = keybag.blob
        plist["ManifestKey"] = keybag.wrapped(manifest_class, manifest_key)
        db = encrypt_file(manifest_key, db)
    (folder / "Manifest.db").write_bytes(db)
    write_plist(folder / "Manifest.plist", plist, manifest)

    about = {"Device Name": "Anna's iPhone", "Display Name": "Anna's iPhone", "Product Type": "iPhone12,1",
             "Product Version": "17.4", "Target Identifier": udid, "Unique Identifier": udid,
             "Last Backup Date": DATE, "iTunes Version": "12.13"}
    write_plist(folder / "Info.plist", about, info)
    return Built(folder, keybag, manifest_key)


def write_plist(path, values, changes):
    values = dict(values)
    for key, value in (changes or {}).items():
        if value is None:
            values.pop(key, None)
        else:
            values[key] = value
    path.write_bytes(plistlib.dumps(values, fmt=plistlib.FMT_BINARY))


def snapshot(folder):
    """Every entry below `folder` with its kind, times and content (a regular file's bytes, a
    link's target), to show nothing changed. Links are not followed and nothing else is read,
    so a planted FIFO or device costs nothing."""
    out = {}
    for root, dirs, names in os.walk(folder):
        for name in dirs + names:
            path = Path(root, name)
            st = path.lstat()
            if stat.S_ISREG(st.st_mode):
                content = path.read_bytes()
            elif stat.S_ISLNK(st.st_mode):
                content = os.readlink(path)
            else:
                content = None
            out[path.relative_to(folder)] = (st.st_mode, st.st_mtime_ns, st.st_ctime_ns, content)
    return out


@contextmanager
def untouched(folder):
    """Checks that nothing below `folder` changed while the block ran, whatever it raised."""
    before = snapshot(folder)
    try:
        yield
    finally:
        assert snapshot(folder) == before
