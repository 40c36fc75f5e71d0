import dataclasses
import json
import os
import plistlib
import struct
import subprocess
import sys
from datetime import datetime
from pathlib import Path

import pytest

from quillmarsh import backup
from tests.capped import child_environment, run_capped

DATE = datetime(2024, 5, 1, 8, 30)


def write_backup(folder, info=None, manifest=None, *, db=True, fmt=plistlib.FMT_BINARY):
    """A backup folder as Apple's software leaves it, as far as discovery reads it: the two
    property lists (dictionaries, or bytes written as they are) and an empty Manifest.db."""
    folder.mkdir(parents=True, exist_ok=True)
    for name, content in (("Info.plist", info), ("Manifest.plist", manifest)):
        data = content if isinstance(content, bytes) else plistlib.dumps(content or {}, fmt=fmt)
        (folder / name).write_bytes(data)
    if db:
        (folder / "Manifest.db").write_bytes(b"")
    return folder


def binary_plist(objects, ref_size):
    """A binary property list of the encoded `objects`; the first is the top."""
    body, offsets = b"", []
    for o in objects:
        offsets.append(8 + len(body))
        body += o
    table = b"".join(o.to_bytes(4, "big") for o in offsets)
    trailer = bytes(6) + bytes([4, ref_size]) + len(objects).to_bytes(8, "big") + bytes(8)
    return b"bplist00" + body + table + trailer + (8 + len(body)).to_bytes(8, "big")


def nested(depth):
    """Arrays nested `depth` deep."""
    return binary_plist([b"\xa1" + (i + 1).to_bytes(4, "big") for i in range(depth - 1)] + [b"\xa0"], 4)


def shared_bomb(levels=40):
    """A few hundred bytes that copy out to 2**levels nodes when shared objects are expanded."""
    return binary_plist([bytes([0xA2, i + 1, i + 1]) for i in range(levels)] + [b"\x10\x01"], 1)


def far_date():
    """An Info.plist whose "Last Backup Date" lies past what the interpreter's datetime holds."""
    key = b"Last Backup Date"
    return binary_plist([b"\xd1\x01\x02", b"\x5f\x10" + bytes([len(key)]) + key, b"\x33" + struct.pack(">d", 2.6e11)], 1)


def test_empty_property_lists_give_every_default(tmp_path):
    folder = write_backup(tmp_path / "abc123", db=False)
    assert backup.read_info(folder) == backup.BackupInfo(
        "abc123", folder, "abc123", "iPhone", "iPhone", "", None, False, False)
    (folder / "Manifest.db").write_bytes(b"")
    assert backup.read_info(str(folder)).supported is True


@pytest.mark.parametrize(
    "setup",
    [
        pytest.param(lambda f: (f / "Manifest.plist").unlink(), id="no-manifest"),
        pytest.param(lambda f: (f / "Info.plist").unlink(), id="no-info"),
        pytest.param(lambda f: (f / "Manifest.plist").write_bytes(b"not a property list"), id="garbage"),
        pytest.param(lambda f: (f / "Info.plist").write_bytes(b"bplist00\x01\x02"), id="cut-binary"),
        pytest.param(lambda f: ((f / "Manifest.plist").unlink(), (f / "Manifest.plist").mkdir()), id="a-folder"),
        pytest.param(lambda f: (f / "Manifest.plist").write_bytes(nested(100_000)), id="deep-nesting"),
        pytest.param(lambda f: (f / "Info.plist").write_bytes(shared_bomb()), id="shared-object-bomb"),
        pytest.param(lambda f: (f / "Info.plist").write_bytes(far_date()), id="date-past-9999"),
    ],
)
def test_folders_that_are_no_backup_read_as_none(tmp_path, setup):
    folder = write_backup(tmp_path / "b")
    setup(folder)
    assert backup.read_info(folder) is None
    assert backup.find_backups([tmp_path]) == ([], False)


@pytest.mark.skipif(sys.platform == "win32", reason="needs a named pipe and /dev/zero")
@pytest.mark.parametrize("name", ["Info.plist", "Manifest.plist"])
@pytest.mark.parametrize("kind", ["fifo", "endless", "huge"])
def test_property_lists_that_are_no_regular_file_of_sane_size_read_as_none(tmp_path, name, kind):
    """Read whole, a FIFO would wait for a writer for good, a link to a device that never ends or
    a (sparse) file of 2 GiB would fill the memory: the folder is no backup, and quickly."""
    root = tmp_path / "root"
    folder = write_backup(root / "b")
    place = folder / name
    place.unlink()
    if kind == "fifo":
        os.mkfifo(place)
    elif kind == "endless":
        place.symlink_to("/dev/zero")
    else:
        with open(place, "wb") as f:
            f.truncate(2 << 30)
    code = ("from quillmarsh import backup\n"
            f"result = [backup.read_info({str(folder)!r}), backup.find_backups([{str(root)!r}])]")
    assert run_capped(code, timeout=20) == [None, [[], False]]


@pytest.mark.parametrize(
    "call",
    [backup.read_info, backup.backups_in, lambda p: backup.find_backups([p])],
    ids=["read_info", "backups_in", "find_backups"],
)
def test_paths_that_name_no_file_are_the_callers_error(tmp_path, call):
    with pytest.raises(UnicodeEncodeError):
        call(str(tmp_path / "\ud800"))
    with pytest.raises(TypeError, match="not int"):
        call(5)


@pytest.mark.parametrize("roots", ["/one/path", b"/one/path", Path("/one/path")])
def test_one_path_is_no_list_of_roots(roots):
    with pytest.raises(TypeError, match="^roots must be a list of paths, not "):
        backup.find_backups(roots)


def test_a_top_level_that_is_no_dictionary_reads_as_empty(tmp_path):
    folder = write_backup(tmp_path / "f", plistlib.dumps(["Device Name"]), plistlib.dumps("text"))
    assert backup._plist(folder / "Info.plist") == {}
    assert backup.read_info(folder).name == "iPhone"


@pytest.mark.parametrize(
    "info, manifest, expected",
    [
        ({"Target Identifier": "T", "Unique Identifier": "U"}, {"Lockdown": {"UniqueDeviceID": "L"}}, {"udid": "L"}),
        ({"Target Identifier": "", "Unique Identifier": "U"}, {"Lockdown": {"UniqueDeviceID": ""}}, {"udid": "U"}),
        ({"Target Identifier": "T"}, {"Lockdown": ["UniqueDeviceID", "L"]}, {"udid": "T"}),
        ({"Unique Identifier": 0}, {}, {"udid": "f"}),
        ({"Device Name": "", "Display Name": "Disp"}, {"Lockdown": {"DeviceName": "LD"}}, {"name": "Disp"}),
        ({"Device Name": "", "Display Name": ""}, {"Lockdown": {"DeviceName": "LD"}}, {"name": "LD"}),
        ({"Device Name": ""}, {"Lockdown": {"DeviceName": ""}}, {"name": "iPhone"}),
        ({"Device Name": "Anna's iPhone"}, {}, {"name": "Anna's iPhone"}),
        ({"Product Name": "iPhone 15", "Product Type": "iPhone15,4"}, {}, {"model": "iPhone 15"}),
        ({"Product Type": "iPhone15,4"}, {"Lockdown": {"ProductType": "x"}}, {"model": "iPhone15,4"}),
        ({}, {"Lockdown": {"ProductType": "iPhone9,1"}}, {"model": "iPhone9,1"}),
        ({"Product Version": 17}, {}, {"ios": "17"}),
        ({"Product Version": -3}, {}, {"ios": "-3"}),
        ({"Product Version": ""}, {"Lockdown": {"ProductVersion": "16.1"}}, {"ios": "16.1"}),
        ({"Target Identifier": 12345678}, {}, {"udid": "12345678"}),
        ({}, {"IsEncrypted": True}, {"encrypted": True}),
        ({}, {"IsEncrypted": 1}, {"encrypted": True}),
        ({}, {"IsEncrypted": False}, {"encrypted": False}),
        ({"IsEncrypted": True}, {}, {"encrypted": False}),
    ],
)
def test_facts_come_from_the_first_set_value(tmp_path, info, manifest, expected):
    record = backup.read_info(write_backup(tmp_path / "f", info, manifest))
    assert {k: getattr(record, k) for k in expected} == expected


LATER = datetime(2023, 1, 2, 3, 4, 5)


@pytest.mark.parametrize(
    "info, manifest, expected",
    [
        ({}, {"Date": LATER}, LATER),
        ({"Last Backup Date": DATE}, {"Date": LATER}, DATE),
        ({"Last Backup Date": ""}, {"Date": LATER}, LATER),
        ({"Last Backup Date": "2024-05-01"}, {"Date": LATER}, None),
        ({"Last Backup Date": 5}, {"Date": LATER}, None),
        ({}, {"Date": "yesterday"}, None),
        ({"Last Backup Date": datetime(2100, 7, 1, 12, 0, 0, 250000)}, {}, datetime(2100, 7, 1, 12, 0, 0, 250000)),
        ({"Last Backup Date": datetime(1999, 12, 31, 23, 59, 59, 500000)}, {}, datetime(1999, 12, 31, 23, 59, 59, 500000)),
        ({"Last Backup Date": datetime(2024, 5, 1, 8, 30, 0, 789012)}, {}, datetime(2024, 5, 1, 8, 30, 0, 789012)),
    ],
)
def test_the_date_rule(tmp_path, info, manifest, expected):
    assert backup.read_info(write_backup(tmp_path / "f", info, manifest)).date == expected


def test_xml_property_lists_are_read_too(tmp_path):
    folder = write_backup(tmp_path / "x", {"Device Name": "X", "Last Backup Date": DATE}, {}, fmt=plistlib.FMT_XML)
    record = backup.read_info(folder)
    assert (record.name, record.date) == ("X", DATE)


def test_backup_info_is_a_mutable_record():
    fields = [f.name for f in dataclasses.fields(backup.BackupInfo)]
    assert fields == ["id", "path", "udid", "name", "model", "ios", "date", "encrypted", "supported", "folder"]
    a = backup.BackupInfo("i", Path("/p"), "u", "n", "m", "17", DATE, True, True)
    b = backup.BackupInfo(id="i", path=Path("/p"), udid="u", name="n", model="m", ios="17", date=DATE,
                          encrypted=True, supported=True, folder=None)
    assert a == b and a.folder is None
    b.folder = "/chosen"
    assert a != b
    with pytest.raises(TypeError):
        backup.BackupInfo("i", Path("/p"), "u", "n", "m", "17", DATE, True)


@pytest.mark.parametrize(
    "date, text",
    [
        (datetime(2024, 5, 1, 8, 30), "2024-05-01T08:30:00"),
        (datetime(2024, 5, 1, 8, 30, 0, 250000), "2024-05-01T08:30:00.250000"),
        (datetime(33, 1, 2, 3, 4, 5, 6), "0033-01-02T03:04:05.000006"),
        (None, None),
    ],
)
def test_the_backup_record(date, text):
    record = backup.BackupInfo("id1", Path("/b/id1"), "u", "n", "m", "", date, False, True, "/chosen")
    d = record.to_dict()
    assert list(d) == ["id", "udid", "name", "model", "ios", "date", "encrypted", "supported", "folder", "path"]
    assert d == {"id": "id1", "udid": "u", "name": "n", "model": "m", "ios": "", "date": text,
                 "encrypted": False, "supported": True, "folder": "/chosen", "path": str(Path("/b/id1"))}
    json.dumps(d)


def dated(root, name, date, **info):
    return write_backup(root / name, {"Last Backup Date": date, **info} if date else info, {})


def test_find_backups_sorts_newest_first_stably_with_undated_last(tmp_path):
    r1, r2 = tmp_path / "r1", tmp_path / "r2"
    for name, date in (("a", DATE), ("b", None), ("c", LATER), ("d", DATE)):
        dated(r1, name, date)
    for name, date in (("e", None), ("f", datetime(2025, 1, 1)), ("g", DATE)):
        dated(r2, name, date)
    (r1 / "plain-file").write_bytes(b"")
    (r1 / "not-a-backup").mkdir()
    order1 = [e.name for e in os.scandir(r1) if e.name in "abcd"]
    order2 = [e.name for e in os.scandir(r2)]
    found, blocked = backup.find_backups([r1, str(r2)])
    rank = {None: 0, LATER: 1, DATE: 2, datetime(2025, 1, 1): 3}
    dates = {"a": DATE, "b": None, "c": LATER, "d": DATE, "e": None, "f": datetime(2025, 1, 1), "g": DATE}
    in_found_order = order1 + order2
    expected = sorted(in_found_order, key=lambda n: rank[dates[n]], reverse=True)
    assert [r.id for r in found] == expected and not blocked
    assert all(r.path == (r1 if r.id in "abcd" else r2) / r.id for r in found)
    assert all(r.folder is None for r in found)


def test_a_folder_reached_through_two_roots_is_listed_twice(tmp_path):
    dated(tmp_path / "r", "a", DATE)
    found, _ = backup.find_backups([tmp_path / "r", tmp_path / "r"])
    assert [r.id for r in found] == ["a", "a"]


def test_links_to_folders_count_and_roots_are_searched_one_level_deep(tmp_path):
    dated(tmp_path / "elsewhere", "real", DATE)
    root = tmp_path / "root"
    root.mkdir()
    (root / "link").symlink_to(tmp_path / "elsewhere" / "real")
    (root / "dangling").symlink_to(tmp_path / "gone")
    dated(root / "outer", "inner", DATE)
    write_backup(tmp_path / "itself")
    found, blocked = backup.find_backups([root, tmp_path / "itself"])
    assert [r.id for r in found] == ["link"] and not blocked


@pytest.mark.parametrize("kind", ["missing", "file"])
def test_roots_that_cannot_be_listed_are_skipped(tmp_path, kind):
    bad = tmp_path / "bad"
    if kind == "file":
        bad.write_bytes(b"")
    dated(tmp_path / "good", "a", DATE)
    assert [r.id for r in backup.find_backups([bad, tmp_path / "good"])[0]] == ["a"]
    assert backup.find_backups([bad])[1] is False


def run_without_permission_override(code):
    """Runs `code` in a child that the file system's permission bits bind (root's override dropped)."""
    prefix = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"] if os.geteuid() == 0 else []
    out = subprocess.run(prefix + [sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True,
                         env=child_environment())
    return json.loads(out.stdout)


def test_a_refused_root_is_skipped_and_reported_blocked(tmp_path):
    locked, good = tmp_path / "locked", tmp_path / "good"
    dated(locked, "hidden", DATE)
    dated(good, "a", DATE)
    locked.chmod(0)
    try:
        result = run_without_permission_override(
            "import json; from quillmarsh import backup\n"
            f"found, blocked = backup.find_backups([{str(locked)!r}, {str(good)!r}])\n"
            f"print(json.dumps([[r.id for r in found], blocked, backup.backups_in({str(locked)!r})[1]]))"
        )
    finally:
        locked.chmod(0o755)
    assert result == [["a"], True, True]


@pytest.mark.parametrize("arg", [None, [], ()])
def test_no_roots_means_the_default_roots(tmp_path, monkeypatch, arg):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("APPDATA", raising=False)
    dated(tmp_path / "Apple" / "MobileSync" / "Backup", "a", DATE)
    found, blocked = backup.find_backups() if arg is None else backup.find_backups(arg)
    assert [r.id for r in found] == ["a"] and not blocked


@pytest.mark.parametrize("appdata", [None, "", "set"])
def test_backup_roots(tmp_path, monkeypatch, appdata):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    if appdata is None:
        monkeypatch.delenv("APPDATA", raising=False)
    else:
        monkeypatch.setenv("APPDATA", appdata and str(tmp_path / "roaming"))
    expected = [tmp_path / "home" / "Apple" / "MobileSync" / "Backup"]
    if appdata:
        expected.append(tmp_path / "roaming" / "Apple Computer" / "MobileSync" / "Backup")
    if sys.platform == "darwin":
        expected = [tmp_path / "home" / "Library" / "Application Support" / "MobileSync" / "Backup"]
    assert backup.backup_roots() == expected


@pytest.mark.parametrize("layout", [(), ("Backup",), ("MobileSync", "Backup")])
def test_backups_in_a_chosen_folder(tmp_path, layout):
    chosen = tmp_path / "chosen"
    holder = chosen.joinpath(*layout)
    dated(holder, "old", LATER)
    dated(holder, "new", DATE)
    found, blocked = backup.backups_in(chosen)
    assert [r.id for r in found] == ["new", "old"] and not blocked
    assert all(r.folder == str(chosen) and r.path == holder / r.id for r in found)


def test_backups_in_a_backup_folder_itself(tmp_path):
    folder = dated(tmp_path, "mine", DATE)
    dated(folder, "nested", LATER)
    found, blocked = backup.backups_in(str(folder))
    assert [(r.id, r.folder) for r in found] == [("mine", str(folder))] and blocked is False


def test_backups_in_a_folder_that_does_not_exist(tmp_path):
    assert backup.backups_in(tmp_path / "nowhere") == ([], False)


def test_every_call_reads_afresh(tmp_path):
    folder = dated(tmp_path / "r", "a", DATE, **{"Device Name": "One"})
    first = backup.find_backups([tmp_path / "r"])[0][0]
    (folder / "Info.plist").write_bytes(plistlib.dumps({"Device Name": "Two"}))
    assert (first.name, backup.find_backups([tmp_path / "r"])[0][0].name) == ("One", "Two")


def test_plist_passes_errors_on(tmp_path):
    with pytest.raises(FileNotFoundError):
        backup._plist(tmp_path / "missing.plist")
    (tmp_path / "bad.plist").write_bytes(b"\x00junk")
    with pytest.raises(ValueError):
        backup._plist(tmp_path / "bad.plist")
    (tmp_path / "ok.plist").write_bytes(plistlib.dumps({"a": [1, b"x", 2.5, True]}))
    assert backup._plist(str(tmp_path / "ok.plist")) == {"a": [1, b"x", 2.5, True]}


def test_module_ground():
    assert (backup.DOMAIN, backup.PREFIX, backup.FILE, backup.FOLDER, backup.CHUNK, backup.WRAP_PASSCODE) == (
        "CameraRollDomain", "Media", 1, 2, 1048576, 2)
    assert issubclass(backup.WrongPassword, backup.BackupError) and issubclass(backup.BackupError, Exception)
    assert backup.BackupError.__doc__ == "Something the person can act on, in words they can read."
    assert backup.WrongPassword.__doc__ is None
    assert backup.read_info.__doc__ == (
        "The facts Apple wrote next to a backup, or None when the folder isn't a finished backup.")
    assert backup.find_backups.__doc__.startswith("Every backup on this computer, newest first")
    assert "\n    the Backup folder needs Full Disk Access)." in backup.find_backups.__doc__
    assert backup.backups_in.__doc__.endswith("MobileSync folder above that. Also whether the folder couldn't be opened.")
