"""The backup as a phone: path lookups, listing, reading and saving files (plain and decrypted),
the content stream's pieces, padding and recorded sizes, and what a failed save leaves."""
import os
import plistlib
import signal
import sys
import threading
import time

import pytest

from quillmarsh import backup
from tests.backup_keys import PASSWORD, cbc, file_record
from tests.backups import FILE, NO_SIZE, Stored, build, folder_row, stored_path, untouched
from tests.capped import run_capped

CHUNK = backup.CHUNK
PHOTO = os.urandom(2 * CHUNK + 5)
PHOTO_PATH = "/DCIM/100APPLE/IMG_0001.JPG"
FILES = [
    folder_row("Media"),
    folder_row("Media/DCIM"),
    folder_row("Media/DCIM/100APPLE"),
    Stored("Media/DCIM/100APPLE/IMG_0001.JPG", PHOTO),
    Stored("Media/DCIM/100APPLE/IMG_0002.MOV", None),  # listed, its stored file missing
    Stored("Media/DCIM/100APPLE/IMG_0003.JPG", b""),
    Stored("Media/PhotoData/Photos.sqlite", b"library"),
    Stored("Media/other flags", b"neither", flags=None),
    Stored("Media/DCIM/b", b"1"), Stored("Media/DCIM/B", b"2"), Stored("Media/DCIM/\u00e9", b"3"),
    Stored("Media/DCIM/Z", b"4"),
]


def open_built(built):
    return backup.Backup.open(backup.read_info(built.folder), PASSWORD)


@pytest.fixture(scope="module", params=[False, True], ids=["plain", "encrypted"])
def built(request, tmp_path_factory):
    return build(tmp_path_factory.mktemp("backup") / "b", FILES, encrypted=request.param)


@pytest.fixture
def phone(built):
    with untouched(built.folder):
        yield open_built(built).phone()


def test_udid_and_fields(phone):
    assert phone.udid == phone.backup.udid and isinstance(phone.backup, backup.Backup)
    assert backup.BackupPhone(phone.backup).backup is phone.backup


@pytest.mark.parametrize(
    "path, names",
    [
        ("", ["DCIM", "other flags"]),  # PhotoData has no row of its own
        ("/", ["DCIM", "other flags"]),
        ("///", ["DCIM", "other flags"]),
        ("/PhotoData", ["Photos.sqlite"]),
        ("/DCIM", ["100APPLE", "B", "Z", "b", "\u00e9"]),
        ("/DCIM//", ["100APPLE", "B", "Z", "b", "\u00e9"]),
        ("DCIM", []),
        ("/dcim", []),
        ("/DCIM/.", []),
        ("//DCIM", []),
        (PHOTO_PATH, []),
        ("/nowhere", []),
    ],
)
def test_listdir(phone, path, names):
    assert phone.listdir(path) == names
    assert phone.listdir_strict(path) == names


def test_listdir_hands_out_a_sorted_copy(phone):
    names = phone.listdir("/DCIM")
    names.append("new")
    assert phone.backup.children["/DCIM"] == ["100APPLE", "b", "B", "\u00e9", "Z"]
    assert phone.listdir("/DCIM") == ["100APPLE", "B", "Z", "b", "\u00e9"]
    assert backup.BackupPhone.listdir_strict is backup.BackupPhone.listdir


@pytest.mark.parametrize(
    "path, present",
    [
        (PHOTO_PATH, True),
        (PHOTO_PATH + "/", True),
        (PHOTO_PATH + "//", True),
        (PHOTO_PATH[1:], False),
        ("/DCIM//100APPLE/IMG_0001.JPG", False),
        (PHOTO_PATH.lower(), False),
        ("/DCIM", False),
        ("/", False),
        ("/other flags", False),
        ("/DCIM/100APPLE/IMG_0002.MOV", False),
        ("/DCIM/100APPLE/IMG_0003.JPG", True),
    ],
)
def test_exists_read_and_save_agree(phone, tmp_path, path, present):
    assert phone.exists(path) is present
    dest = tmp_path / "out" / "copy"
    assert phone.save(path, dest) is present
    if present:
        assert phone.read(path) == dest.read_bytes()
    else:
        with pytest.raises(FileNotFoundError) as e:
            phone.read(path)
        assert e.value.args == (path,)
        assert not (tmp_path / "out").exists()


def test_contents(phone, tmp_path):
    assert phone.read(PHOTO_PATH) == PHOTO
    assert phone.read("/PhotoData/Photos.sqlite") == b"library"
    assert phone.read("/DCIM/100APPLE/IMG_0003.JPG") == b""


def test_save_makes_folders_and_replaces_the_destination(phone, tmp_path):
    dest = tmp_path / "a" / "b" / "IMG_0001.JPG"
    assert phone.save(PHOTO_PATH, str(dest)) is True and dest.read_bytes() == PHOTO
    assert phone.save("/PhotoData/Photos.sqlite", dest) is True and dest.read_bytes() == b"library"
    assert os.listdir(dest.parent) == ["IMG_0001.JPG"]


@pytest.mark.parametrize("path", ["", "/", PHOTO_PATH, "/nowhere"])
def test_remove_tree_always_refuses(phone, path):
    with pytest.raises(backup.BackupError) as e:
        phone.remove_tree(path)
    assert e.value.args == ("A backup is never changed.",) and type(e.value) is backup.BackupError


def test_calls_that_do_nothing_and_scoped_use(phone):
    assert phone.added(PHOTO_PATH) is None and phone.close() is None
    with phone as p:
        assert p is phone
    with pytest.raises(ZeroDivisionError):
        with phone:
            1 / 0
    assert phone.read("/PhotoData/Photos.sqlite") == b"library" and phone.listdir("/") != []


def test_a_path_is_text_that_encodes(phone, tmp_path):
    calls = [phone.exists, phone.read, phone.listdir, phone._file, lambda p: phone.save(p, tmp_path / "dest")]
    for call in calls:
        with pytest.raises(TypeError, match="^a phone path must be str, not bytes$"):
            call(b"/DCIM")
        with pytest.raises(UnicodeEncodeError):
            call("/DCIM/\ud800")
    assert list(tmp_path.iterdir()) == []


def test_calls_that_fit_no_form_show_no_record(phone):
    """A Backup or an Entry shown in an error text would bring every file's wrapped key along."""
    entry = phone._file(PHOTO_PATH)
    calls = {
        "BackupPhone() takes at most 1 argument (2 given)": lambda: backup.BackupPhone(phone.backup, entry),
        "BackupPhone() got an unexpected keyword argument 'more'":
            lambda: backup.BackupPhone(backup=phone.backup, more=entry),
        "BackupPhone._stored() takes at most 1 argument (2 given)": lambda: phone._stored(entry, entry),
        "BackupPhone._stored() got an unexpected keyword argument 'record'": lambda: phone._stored(record=entry),
        "BackupPhone._chunks() takes at most 1 argument (2 given)": lambda: phone._chunks(entry, entry),
        "BackupPhone._chunks() missing required argument 'entry'": lambda: phone._chunks(),
    }
    for text, call in calls.items():
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == text


def test_pieces(phone, monkeypatch):
    entry = phone._file(PHOTO_PATH)
    assert entry is phone.backup.entries[PHOTO_PATH]
    pieces = [len(p) for p in phone._chunks(entry)]
    if phone.backup.keybag is None:
        assert pieces == [CHUNK, CHUNK, 5]
    else:  # the last block waits for the end of the file, where the padding goes
        assert pieces == [CHUNK - 16, CHUNK, 16, 5]


@pytest.mark.parametrize("encrypted", [False, True])
def test_an_empty_stored_file(tmp_path, encrypted):
    if encrypted:
        phone, _ = encrypted_file(tmp_path, b"")
    else:
        phone = open_built(build(tmp_path / "b", [Stored("Media/f", b"")])).phone()
    assert os.path.getsize(phone._stored(phone._file("/f"))) == 0
    assert list(phone._chunks(phone._file("/f"))) == ([b""] if encrypted else [])
    assert phone.read("/f") == b""


def test_a_stream_opens_nothing_until_asked(phone):
    entry = phone.backup.entries["/DCIM/100APPLE/IMG_0002.MOV"]
    stream = phone._chunks(entry)
    with pytest.raises(FileNotFoundError):
        next(stream)
    with pytest.raises(StopIteration):
        next(stream)


@pytest.mark.parametrize(
    "file_id",
    ["../outside", "absolute", "0" * 39, "0" * 41, "0" * 20 + "\x00" + "0" * 19, "g" * 40, "..", None, 7,
     "0" * 38 + "\ud800x"],
)
def test_a_file_id_that_is_no_sha1_name_is_a_missing_file(tmp_path, file_id):
    folder = tmp_path / "inner" / "b"
    built = build(folder, [Stored("Media/DCIM/a.JPG", b"ok")])
    (tmp_path / "outside").write_bytes(b"secret")
    phone = open_built(built).phone()
    entry = phone.backup.entries["/DCIM/a.JPG"]
    entry.file_id = str(tmp_path / "outside") if file_id == "absolute" else file_id
    assert phone._stored(entry) is None
    assert phone.exists("/DCIM/a.JPG") is False
    with pytest.raises(FileNotFoundError):
        phone.read("/DCIM/a.JPG")
    assert phone.save("/DCIM/a.JPG", tmp_path / "copy") is False
    with pytest.raises(FileNotFoundError):
        next(phone._chunks(entry))


def plant(kind, built, entry, tmp_path):
    """Puts something other than a stored file of its own at `entry`'s stored file."""
    place = stored_path(built.folder, entry.file_id)
    if kind == "fifo":
        place.unlink()
        os.mkfifo(place)
    elif kind == "endless":
        place.unlink()
        place.symlink_to("/dev/zero")
    elif kind == "link outside":
        outside = tmp_path / "outside"
        place.rename(outside)
        place.symlink_to(outside)
    elif kind == "link inside":  # to a file of the backup itself, by a relative link
        place.rename(built.folder / "elsewhere")
        place.symlink_to(os.path.join("..", "elsewhere"))
    else:  # the two-character folder is a link to a folder outside holding the file
        outside = tmp_path / "outside"
        place.parent.rename(outside)
        place.parent.symlink_to(outside)


# Run in a child: before they were refused, a FIFO blocked a read for good and /dev/zero grew one
# past any memory.
ANSWERS = """
import os
from quillmarsh import backup
phone = backup.Backup.open(backup.read_info({folder!r}), {password!r}).phone()

def answer(call):
    try:
        return repr(call())
    except Exception as e:
        return [type(e).__name__, *map(str, e.args)]

result = [phone.exists("/f"), answer(lambda: phone.read("/f")), answer(lambda: phone.save("/f", {dest!r})),
          os.path.lexists(os.path.dirname({dest!r})), answer(lambda: next(phone._chunks(phone._file("/f"))))[0]]
"""


@pytest.mark.skipif(sys.platform == "win32", reason="needs a named pipe, /dev/zero and symbolic links")
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("kind", ["fifo", "endless", "link outside", "link inside", "folder link"])
def test_a_stored_file_that_is_no_regular_file_of_the_backup_is_missing(tmp_path, kind, encrypted):
    """What the backup holds at a stored file's place counts only as a regular file in a real
    folder, neither a link (Apple's software makes none): anything else is read as no file at
    all, also when a link leads to the very bytes the file would have. The encrypted file's
    record says 10 bytes, which would not stop the reading of /dev/zero."""
    entry = Stored("Media/f", b"the photo", size=10)
    built = build(tmp_path / "b", [entry], encrypted=encrypted)
    plant(kind, built, entry, tmp_path)
    dest = tmp_path / "out" / "dest"
    with untouched(built.folder):
        answers = run_capped(ANSWERS.format(folder=str(built.folder), password=PASSWORD, dest=str(dest)),
                             timeout=20)
    assert answers == [False, ["FileNotFoundError", "/f"], "False", False, "FileNotFoundError"]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_stored_file_is_read_up_to_its_size_when_opened(tmp_path, monkeypatch, encrypted):
    """Bytes appended while the file is streamed are not part of it: a file that grows for good
    would otherwise never end."""
    monkeypatch.setattr(backup, "CHUNK", 16)
    content = bytes(range(40))
    entry = Stored("Media/f", content, size=NO_SIZE)
    phone = open_built(build(tmp_path / "b", [entry], encrypted=encrypted)).phone()
    stream = phone._chunks(phone._file("/f"))
    first = next(stream)
    with open(phone._stored(phone._file("/f")), "ab") as f:
        f.write(bytes(range(100, 164)))
    assert first + b"".join(stream) == content


def test_stored_places(phone):
    entry = phone.backup.entries[PHOTO_PATH]
    assert phone._stored(entry) == stored_path(phone.backup.info.path, entry.file_id)
    upper = backup.Entry(entry.file_id.upper(), FILE, None)
    assert phone._stored(upper) == stored_path(phone.backup.info.path, entry.file_id.upper())


def encrypted_file(tmp_path, raw=None, *, size=NO_SIZE, key=True, record=None, stored=None):
    """An encrypted backup of one file "/f": `raw` is the plaintext of its stored file exactly
    as it is encrypted (no padding added), `stored` the stored bytes themselves."""
    entry = Stored("Media/f", b"", size=size, record=record)
    if not key:
        entry.key = None
    built = build(tmp_path / "b", [entry], encrypted=True)
    place = stored_path(built.folder, entry.file_id)
    if raw is not None:
        place.write_bytes(cbc(entry.key, raw))
    if stored is not None:
        place.write_bytes(stored)
    return open_built(built).phone(), entry


@pytest.mark.parametrize(
    "raw, content",
    [
        (b"a" * 13 + b"\x03\x03\x03", b"a" * 13),
        (b"a" * 15 + b"\x01", b"a" * 15),
        (b"a" * 16 + b"\x10" * 16, b"a" * 16),
        (b"a" * 15 + b"\x00", b"a" * 15 + b"\x00"),
        (b"a" * 15 + b"\x11", b"a" * 15 + b"\x11"),
        (b"a" * 13 + b"\x01\x03\x03", b"a" * 13 + b"\x01\x03\x03"),
        (b"a" * 13 + b"\x03\x01\x03", b"a" * 13 + b"\x03\x01\x03"),
        (b"\x10" * 16, b""),
        (b"", b""),
    ],
)
def test_padding_goes_only_when_well_formed(tmp_path, raw, content):
    phone, _ = encrypted_file(tmp_path, raw)
    assert phone.read("/f") == content


def test_a_single_block_comes_after_an_empty_piece(tmp_path):
    phone, _ = encrypted_file(tmp_path, b"x" * 10 + b"\x06" * 6)
    assert list(phone._chunks(phone._file("/f"))) == [b"", b"x" * 10]


@pytest.mark.parametrize(
    "size, content",
    [(0, b""), (3, b"abc"), (10, b"abcdefghij"), (11, b"abcdefghij"), (2**63 - 1, b"abcdefghij"), (2**64 - 1, b"abcdefghij"),
     (-1, b"abcdefghij"), ("3", b"abcdefghij"), (3.0, b"abcdefghij"), (True, b"abcdefghij"),
     (NO_SIZE, b"abcdefghij")],
)
def test_the_recorded_size_bounds_the_content(tmp_path, size, content):
    phone, _ = encrypted_file(tmp_path, b"abcdefghij" + b"\x06" * 6, size=size)
    assert phone.read("/f") == content


def test_the_recorded_size_cuts_across_pieces(tmp_path, monkeypatch):
    monkeypatch.setattr(backup, "CHUNK", 32)
    phone, _ = encrypted_file(tmp_path, bytes(range(80)), size=40)
    assert list(phone._chunks(phone._file("/f"))) == [bytes(range(16)), bytes(range(16, 40)), b"", b""]


@pytest.mark.parametrize("record", ["empty", "null", "no key"])
def test_a_file_without_a_key_has_no_content(tmp_path, record):
    phone, entry = encrypted_file(tmp_path, stored=b"abc" * 16, key=record != "no key",
                                  record=b"" if record == "empty" else None)
    if record == "null":
        phone.backup.entries["/f"].record = None
    assert phone.exists("/f") is True
    assert list(phone._chunks(phone._file("/f"))) == []
    assert phone.read("/f") == b""
    assert phone.save("/f", tmp_path / "out" / "f") is True and (tmp_path / "out" / "f").read_bytes() == b""


def test_a_stored_file_cut_short_reads_what_is_there(tmp_path):
    phone, _ = encrypted_file(tmp_path, b"p" * 64, size=64)
    place = phone._stored(phone._file("/f"))
    place.write_bytes(place.read_bytes()[:32])
    assert phone.read("/f") == b"p" * 32


def fails_on_save(tmp_path, phone, path, error, match=None):
    dest = tmp_path / "out" / "dest"
    dest.parent.mkdir(exist_ok=True)
    dest.write_bytes(b"old")
    with pytest.raises(error, match=match):
        phone.save(path, dest)
    assert os.listdir(dest.parent) == ["dest"] and dest.read_bytes() == b"old"
    with pytest.raises(error, match=match):
        phone.read(path)


@pytest.mark.parametrize(
    "kind, error, match",
    [
        ("ragged", ValueError, None),
        ("no class key", backup.BackupError, r"^This backup has no key for protection class 99\.$"),
        ("damaged key", backup.BackupError, "^A file in this backup is damaged and couldn't be unlocked.$"),
        ("bad record", ValueError, None),
        ("record without root", KeyError, None),
    ],
)
def test_failures_while_streaming(tmp_path, kind, error, match):
    if kind == "ragged":
        phone, entry = encrypted_file(tmp_path, stored=os.urandom(CHUNK + 20))
    elif kind == "no class key":
        phone, entry = encrypted_file(tmp_path, record=file_record(99, b"\x63\x00\x00\x00" + bytes(40), 3))
    elif kind == "damaged key":
        phone, entry = encrypted_file(tmp_path, record=file_record(3, b"\x03\x00\x00\x00" + bytes(40), 3))
    elif kind == "bad record":
        phone, entry = encrypted_file(tmp_path, record=b"no property list")
    else:
        phone, entry = encrypted_file(tmp_path, record=plistlib.dumps({"$objects": [], "$top": {}}))
    with untouched(phone.backup.info.path):
        fails_on_save(tmp_path, phone, "/f", error, match)


def test_an_interrupted_save_leaves_no_part_file(phone, tmp_path, monkeypatch):
    def interrupted(self, entry):
        yield b"some"
        raise KeyboardInterrupt

    monkeypatch.setattr(backup.BackupPhone, "_chunks", interrupted)
    fails_on_save(tmp_path, phone, PHOTO_PATH, KeyboardInterrupt)


def test_a_destination_that_cannot_be_written(phone, tmp_path):
    (tmp_path / "file").write_bytes(b"in the way")
    with pytest.raises((FileExistsError, NotADirectoryError)):
        phone.save(PHOTO_PATH, tmp_path / "file" / "sub" / "dest")
    (tmp_path / "folder").mkdir()
    with pytest.raises(IsADirectoryError):
        phone.save(PHOTO_PATH, tmp_path / "folder")
    assert sorted(os.listdir(tmp_path)) == ["file", "folder"] and os.listdir(tmp_path / "folder") == []


@pytest.mark.parametrize(
    "where",
    ["stored file", "Manifest.db", "the folder", "new folders", "through ..", "folder link", "file link"],
)
def test_a_destination_inside_the_backup_is_refused(tmp_path, where):
    """Wherever its name points, once links are followed: the stored file's own place, the
    list of files, a folder that would be made in the backup. Nothing is created anywhere."""
    entry = Stored("Media/f", b"the photo")
    built = build(tmp_path / "b", [entry])
    phone = open_built(built).phone()
    outside = tmp_path / "outside"
    outside.mkdir()
    dest = {
        "stored file": stored_path(built.folder, entry.file_id),
        "Manifest.db": built.folder / "Manifest.db",
        "the folder": built.folder,
        "new folders": built.folder / "new" / "sub" / "dest",
        "through ..": outside / "new" / ".." / ".." / "b" / "Manifest.db",
        "folder link": outside / "link" / "new" / "dest",
        "file link": outside / "link",
    }[where]
    if where == "folder link":
        (outside / "link").symlink_to(built.folder)
    elif where == "file link":
        (outside / "link").symlink_to(built.folder / "Manifest.db")
    with untouched(built.folder), pytest.raises(backup.BackupError) as e:
        phone.save("/f", str(dest))
    assert e.value.args == ("A backup is never changed.",) and type(e.value) is backup.BackupError
    assert os.listdir(outside) == (["link"] if "link" in where else [])


def test_a_destination_is_a_path_the_file_system_can_name(phone, tmp_path):
    with pytest.raises(TypeError, match="not int$"):
        phone.save(PHOTO_PATH, 5)
    with pytest.raises(UnicodeEncodeError):
        phone.save(PHOTO_PATH, str(tmp_path / "\ud800"))
    assert list(tmp_path.iterdir()) == []


def test_a_destination_beside_the_backup_is_no_part_of_it(tmp_path):
    built = build(tmp_path / "b", [Stored("Media/f", b"the photo")])
    phone = open_built(built).phone()
    for dest in (tmp_path / "b.copy" / "f", tmp_path / "f", tmp_path / "b" / ".." / "f2"):
        assert phone.save("/f", dest) is True and dest.read_bytes() == b"the photo"


def test_saves_to_one_destination_take_turns(tmp_path):
    """Two threads save two files to one destination, round after round: both saves succeed and
    the destination always holds one of the files whole. In a child, since a save that waited
    for its turn holding the interpreter's lock would stop both for good."""
    built = build(tmp_path / "b", [Stored("Media/a", os.urandom(40_000)), Stored("Media/b", os.urandom(30_000))])
    code = f"""
import threading
from quillmarsh import backup
backup.CHUNK = 4096  # many pieces, so that the threads take turns with the interpreter's lock often
phone = backup.Backup.open(backup.read_info({str(built.folder)!r})).phone()
dest = {str(tmp_path / "out" / "dest")!r}
contents = [phone.read("/a"), phone.read("/b")]
result = []
for _ in range(200):
    answers = []
    threads = [threading.Thread(target=lambda p=p: answers.append(phone.save(p, dest)), daemon=True)
               for p in ("/a", "/b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    with open(dest, "rb") as f:
        whole = f.read() in contents
    if answers != [True, True] or not whole:
        result = [answers, whole]
        break
"""
    with untouched(built.folder):
        assert run_capped(code, timeout=30) == []
    assert os.listdir(tmp_path / "out") == ["dest"]


def test_a_planted_part_link_is_removed_not_written_through(tmp_path):
    built = build(tmp_path / "b", [Stored("Media/f", b"the photo")])
    phone = open_built(built).phone()
    dest = tmp_path / "out" / "dest"
    dest.parent.mkdir()
    (tmp_path / "out" / "dest.part").symlink_to(built.folder / "Manifest.db")
    with untouched(built.folder):
        assert phone.save("/f", dest) is True
    assert dest.read_bytes() == b"the photo" and os.listdir(dest.parent) == ["dest"]


class HeldDecryptor:
    """Stands in for a file's decryptor: hands on what it is given, except that its update number
    `held_at` waits (for `go`, at most `most` seconds) before it does, with `entered` set."""

    def __init__(self, held_at, most):
        self.held_at, self.most, self.calls = held_at, most, 0
        self.entered, self.go = threading.Event(), threading.Event()

    def update(self, data):
        self.calls += 1
        if self.calls == self.held_at:
            self.entered.set()
            self.go.wait(self.most)
        return bytes(data)

    def finalize(self):
        return b""


STORED = b"0123456789abcdef" * 4  # decrypted as it stands, its last byte is no padding


def held_phone(tmp_path, monkeypatch, held_at, most):
    """A phone whose file "/f", of STORED, is read in pieces of 16 bytes by a HeldDecryptor."""
    phone, _ = encrypted_file(tmp_path, stored=STORED)
    monkeypatch.setattr(backup, "CHUNK", 16)
    held = HeldDecryptor(held_at, most)
    monkeypatch.setattr(backup, "_decryptor", lambda key: held)
    return phone, held


def test_a_stream_in_the_middle_of_a_piece_lets_other_threads_run_and_refuses_them(tmp_path, monkeypatch):
    """A piece lets go of the interpreter's lock while it is made (its reads do; here its
    decryptor waits), so another thread runs meanwhile, and may not read the same stream."""
    phone, held = held_phone(tmp_path, monkeypatch, 1, 10)
    stream = phone._chunks(phone._file("/f"))
    result = []
    reader = threading.Thread(target=lambda: result.append(b"".join(stream)))
    reader.start()
    try:
        assert held.entered.wait(10)
        with pytest.raises(ValueError, match="^this content stream is already being read$"):
            next(stream)
    finally:
        held.go.set()
        reader.join(10)
    assert not reader.is_alive() and result == [STORED]


@pytest.mark.skipif(sys.platform == "win32", reason="needs a signal sent to one thread")
def test_a_stop_from_the_keyboard_during_a_save(tmp_path, monkeypatch):
    """A save held up in the middle of a file is stopped by SIGINT, as Ctrl+C would: the
    interrupt passes on and the ".part" file, which already holds the first piece, is gone.
    The signal is sent only while the save is surely still held, which it is for longer than
    the sender waits for it."""
    phone, held = held_phone(tmp_path, monkeypatch, 2, 30)
    main = threading.main_thread().ident
    part = tmp_path / "out" / "dest.part"

    def interrupt():
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if held.entered.is_set() and part.exists() and part.stat().st_size:
                signal.pthread_kill(main, signal.SIGINT)
                return
            time.sleep(0.01)
        held.go.set()  # no signal comes: the save ends, and the test fails on that

    sender = threading.Thread(target=interrupt)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            phone.save("/f", tmp_path / "out" / "dest")
    finally:
        held.go.set()
        sender.join(10)
    assert not sender.is_alive() and os.listdir(tmp_path / "out") == []
