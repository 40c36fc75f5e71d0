import datetime
import hashlib
import os
import plistlib
import stat
import sys

import pytest

import quillmarsh.host.dataprotect
from quillmarsh.host import dataprotect
from quillmarsh.ios import pairing
from tests.capped import run_capped

UDID = "00008110-000A1B2C3D4E801E"
RECORD = {
    "DeviceCertificate": b"-----BEGIN CERTIFICATE-----\n...",
    "HostID": "5B9C2E7A-3D41-4F0C-9E6B-1A2D3C4E5F60",
    "HostPrivateKey": b"-----BEGIN RSA PRIVATE KEY-----\n...",
    "SystemBUID": "9F1C33C1-4E3B-4B8A-9A7D-0D3C5C8E21AB",
    "Nested": {"list": [1, 2.5, True], "when": datetime.datetime(2024, 5, 1, 12, 0, 0)},
}


def name_of(udid):
    return hashlib.sha256(udid.encode()).hexdigest()[:32] + ".record"


@pytest.mark.parametrize("udid", [UDID, UDID.lower(), "", "ünïcode-phone"])
def test_file_names(app_dir, udid):
    assert pairing._store() == os.path.join(str(app_dir), "pairing")
    assert pairing._file(udid) == os.path.join(str(app_dir), "pairing", name_of(udid))
    assert len(os.path.basename(pairing._file(udid))) == 39
    assert not app_dir.exists()  # naming creates nothing


def test_names_tell_letter_case_apart(app_dir):
    assert pairing._file(UDID) != pairing._file(UDID.lower())


def test_nothing_stored(app_dir):
    assert pairing.load(UDID) is None
    pairing.forget(UDID)


def test_save_load_forget(app_dir):
    pairing.save(UDID, RECORD)
    folder = app_dir / "pairing"
    assert os.listdir(folder) == [name_of(UDID)]  # no ".part" left, no UDID written
    path = folder / name_of(UDID)
    if sys.platform != "win32":
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    raw = path.read_bytes()
    assert b"HostPrivateKey" not in raw and UDID.encode() not in raw
    plain = dataprotect.unprotect(raw)
    assert plain == plistlib.dumps(RECORD, sort_keys=True)
    loaded = pairing.load(UDID)
    assert loaded == RECORD and list(loaded) == sorted(RECORD)
    pairing.forget(UDID)
    assert pairing.load(UDID) is None and os.listdir(folder) == []


def test_second_save_replaces_the_whole_record(app_dir):
    pairing.save(UDID, dict(RECORD, Extra="only in the first"))
    pairing.save(UDID, {"HostPrivateKey": b"k"})
    assert pairing.load(UDID) == {"HostPrivateKey": b"k"}


def write(app_dir, data, udid=UDID, protect=True):
    path = app_dir / "pairing" / name_of(udid)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(dataprotect.protect(data) if protect else data)
    return path


@pytest.mark.parametrize("content, protect", [
    pytest.param(plistlib.dumps({"HostID": "x"}), True, id="no-private-key"),
    pytest.param(plistlib.dumps({"HostPrivateKey": b""}), True, id="empty-private-key"),
    pytest.param(plistlib.dumps({"HostPrivateKey": ""}), True, id="empty-private-key-text"),
    pytest.param(plistlib.dumps([{"HostPrivateKey": b"k"}]), True, id="a-list"),
    pytest.param(b"not a property list", True, id="not-a-plist"),
    pytest.param(b"", True, id="nothing-protected"),
    pytest.param(plistlib.dumps({"HostPrivateKey": b"k"}), False, id="not-protected"),
    pytest.param(b"\x01" + os.urandom(60), False, id="foreign-bytes"),
    pytest.param(b"", False, id="empty-file"),
])
def test_records_that_load_as_none(app_dir, content, protect):
    write(app_dir, content, protect=protect)
    assert pairing.load(UDID) is None


def test_binary_form_loads(app_dir):
    write(app_dir, plistlib.dumps({"HostPrivateKey": b"k"}, fmt=plistlib.FMT_BINARY))
    assert pairing.load(UDID) == {"HostPrivateKey": b"k"}


@pytest.mark.parametrize("spoil", [
    pytest.param(lambda b: b[:-3], id="truncated"),
    pytest.param(lambda b: b[:20] + bytes([b[20] ^ 0x40]) + b[21:], id="tampered"),
])
def test_damaged_record_loads_as_none(app_dir, spoil):
    pairing.save(UDID, RECORD)
    path = app_dir / "pairing" / name_of(UDID)
    path.write_bytes(spoil(path.read_bytes()))
    assert pairing.load(UDID) is None


def test_record_under_another_key_does_not_load(app_dir):
    pairing.save(UDID, RECORD)
    os.remove(app_dir / dataprotect.KEY_FILE)
    assert pairing.load(UDID) is None


def test_folder_in_place_of_the_record(app_dir):
    (app_dir / "pairing" / name_of(UDID)).mkdir(parents=True)
    assert pairing.load(UDID) is None
    with pytest.raises(OSError):
        pairing.save(UDID, RECORD)
    with pytest.raises(IsADirectoryError):
        pairing.forget(UDID)


def test_records_folder_that_is_a_file(app_dir):
    app_dir.mkdir()
    (app_dir / "pairing").write_bytes(b"")
    assert pairing.load(UDID) is None
    with pytest.raises((FileExistsError, NotADirectoryError)):
        pairing.save(UDID, RECORD)


def refuse(data):
    raise OSError("no protection today")


def test_failed_save_keeps_the_record(app_dir, monkeypatch):
    pairing.save(UDID, RECORD)

    monkeypatch.setattr(dataprotect, "protect", refuse)
    with pytest.raises(OSError, match="no protection today"):
        pairing.save(UDID, {"HostPrivateKey": b"new"})
    assert pairing.load(UDID) == RECORD


@pytest.mark.skipif(sys.platform == "win32", reason="permission bits")
def test_part_file_left_by_a_failed_save_is_written_over(app_dir):
    folder = app_dir / "pairing"
    folder.mkdir(parents=True)
    part = folder / (name_of(UDID) + ".part")
    part.write_bytes(b"half of an older record" * 100)
    os.chmod(part, 0o644)
    pairing.save(UDID, RECORD)
    assert os.listdir(folder) == [name_of(UDID)]
    assert stat.S_IMODE(os.stat(folder / name_of(UDID)).st_mode) == 0o600
    assert pairing.load(UDID) == RECORD


@pytest.mark.skipif(sys.platform == "win32", reason="symbolic links")
def test_a_planted_part_link_is_replaced_not_written_through(app_dir, tmp_path):
    folder = app_dir / "pairing"
    folder.mkdir(parents=True)
    users_file = tmp_path / "thesis.odt"
    users_file.write_bytes(b"a year of work")
    os.symlink(users_file, folder / (name_of(UDID) + ".part"))
    pairing.save(UDID, RECORD)
    assert users_file.read_bytes() == b"a year of work"
    assert os.listdir(folder) == [name_of(UDID)] and not os.path.islink(folder / name_of(UDID))
    assert pairing.load(UDID) == RECORD


@pytest.mark.skipif(sys.platform == "win32", reason="FIFOs and devices")
@pytest.mark.parametrize("make", [
    pytest.param("os.mkfifo(path)", id="fifo"),
    pytest.param("os.symlink('/dev/zero', path)", id="endless-device"),
])
def test_a_record_that_is_no_regular_file_loads_as_none(tmp_path, make):
    # In a child: a read of either would wait, or grow, for good.
    assert run_capped(f"""
import os
from quillmarsh.host import paths
from quillmarsh.ios import pairing
paths.app_dir = lambda: {str(tmp_path)!r}
path = pairing._file("phone")
os.makedirs(os.path.dirname(path))
{make}
result = pairing.load("phone")
""") is None


@pytest.mark.parametrize("content, error", [
    pytest.param(RECORD, OSError, id="protect-refuses"),
    pytest.param({"HostPrivateKey": object()}, TypeError, id="record-does-not-serialise"),
])
def test_save_makes_the_folder_before_it_protects(app_dir, monkeypatch, content, error):
    monkeypatch.setattr(dataprotect, "protect", refuse)
    with pytest.raises(error):
        pairing.save(UDID, content)
    assert os.listdir(app_dir / "pairing") == []


def test_protection_is_bound_on_every_call(app_dir, monkeypatch):
    # An application's facility takes the data alone.
    seen = []

    def protect(data):
        seen.append("protect")
        return data[::-1]

    def unprotect(data):
        seen.append("unprotect")
        return data[::-1]

    monkeypatch.setattr(dataprotect, "protect", protect)
    monkeypatch.setattr(dataprotect, "unprotect", unprotect)
    pairing.save(UDID, RECORD)
    assert pairing.load(UDID) == RECORD and seen == ["protect", "unprotect"]


@pytest.mark.parametrize("error, escapes", [
    (KeyboardInterrupt, True),
    (SystemExit, True),
    (RuntimeError, False),
    (MemoryError, False),
    (UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte"), False),
])
def test_load_lets_only_interruptions_through(app_dir, monkeypatch, error, escapes):
    pairing.save(UDID, RECORD)

    def unprotect(data):
        raise error

    monkeypatch.setattr(dataprotect, "unprotect", unprotect)
    if escapes:
        with pytest.raises(error):
            pairing.load(UDID)
    else:
        assert pairing.load(UDID) is None


def test_load_raises_only_when_protection_cannot_be_bound(app_dir, monkeypatch):
    monkeypatch.setitem(sys.modules, "quillmarsh.host.dataprotect", None)
    with pytest.raises(ImportError):
        pairing.load(UDID)
    with pytest.raises(ImportError):
        pairing.save(UDID, RECORD)
    assert quillmarsh.host.dataprotect is dataprotect


SECRET = b"-----BEGIN RSA PRIVATE KEY-----\nSECRET-KEY-BYTES\n-----END RSA PRIVATE KEY-----\n"
SECRET_RECORD = dict(RECORD, HostPrivateKey=SECRET)


@pytest.mark.parametrize("call, error, message", [
    pytest.param(lambda: pairing.load(b"udid"), TypeError, "udid must be str, not bytes", id="load-bytes-udid"),
    pytest.param(lambda: pairing.forget(None), TypeError, "udid must be str, not NoneType", id="forget-none"),
    pytest.param(lambda: pairing._file(5), TypeError, "udid must be str, not int", id="file-int"),
    pytest.param(lambda: pairing.save(SECRET_RECORD, UDID), TypeError, "udid must be str, not dict",
                 id="save-swapped"),
    pytest.param(lambda: pairing.save(UDID, list(SECRET_RECORD.items())), TypeError, "record must be dict, not list",
                 id="save-a-list"),
    pytest.param(lambda: pairing.save(UDID, SECRET_RECORD, "extra"), TypeError,
                 r"save\(\) takes at most 2 arguments \(3 given\)", id="save-one-too-many"),
    pytest.param(lambda: pairing.save(UDID, recrod=SECRET_RECORD), TypeError,
                 r"save\(\) got an unexpected keyword argument 'recrod'", id="save-misspelt-keyword"),
    pytest.param(lambda: pairing.save(UDID, SECRET_RECORD, udid=UDID), TypeError,
                 r"save\(\) got multiple values for argument 'udid'", id="save-udid-twice"),
    pytest.param(lambda: pairing.load(SECRET.decode()[:20] + "\udcff"), UnicodeEncodeError, "surrogate",
                 id="load-surrogate"),
    pytest.param(lambda: pairing._file("\ud800"), UnicodeEncodeError, "surrogate", id="file-surrogate"),
    pytest.param(lambda: pairing.save("\ud800", SECRET_RECORD), UnicodeEncodeError, "surrogate",
                 id="save-surrogate"),
    pytest.param(lambda: pairing.forget("\ud800"), UnicodeEncodeError, "surrogate", id="forget-surrogate"),
    pytest.param(lambda: pairing._store(SECRET), TypeError, r"_store\(\) takes no arguments \(1 given\)",
                 id="store-given-one"),
])
def test_bad_arguments_name_types_never_values(app_dir, call, error, message):
    with pytest.raises(error, match=message) as e:
        call()
    assert b"SECRET" not in str(e.value).encode()
    assert pairing.load(UDID) is None and not app_dir.exists()
