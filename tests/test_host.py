import logging
import os
import stat
import sys
import threading

import pytest

from quillmarsh.host import _protect, dataprotect, events, paths, support


@pytest.mark.parametrize("platform, env, expected", [
    ("win32", {"APPDATA": "/users/ann/AppData/Roaming"}, "/users/ann/AppData/Roaming/Lumenhatch"),
    ("darwin", {}, "/home/ann/Library/Application Support/Lumenhatch"),
    ("linux", {"XDG_DATA_HOME": "/data/ann"}, "/data/ann/Lumenhatch"),
    ("linux", {}, "/home/ann/.local/share/Lumenhatch"),
])
def test_app_dir_per_platform(monkeypatch, platform, env, expected):
    monkeypatch.setattr("sys.platform", platform)
    for name in ("APPDATA", "XDG_DATA_HOME"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("HOME", "/home/ann")
    assert paths.app_dir() == expected


def test_log_and_events():
    assert isinstance(support.log, logging.Logger)
    name = "test-event-%d" % id(object())
    assert [events.once_per_run(name), events.once_per_run(name), events.once_per_run(name + "-other")] == [
        True, False, True]


def key_file(app_dir):
    return app_dir / dataprotect.KEY_FILE


def test_protect_round_trip_and_key_file(app_dir):
    data = b"<plist>HostPrivateKey secret</plist>"
    sealed = dataprotect.protect(data)
    assert dataprotect.unprotect(sealed) == data
    assert b"secret" not in sealed and dataprotect.protect(data) != sealed
    assert dataprotect.unprotect(dataprotect.protect(b"")) == b""
    st = os.stat(key_file(app_dir))
    assert stat.S_IMODE(st.st_mode) == 0o600 and st.st_size == 32
    assert os.listdir(app_dir) == [dataprotect.KEY_FILE]  # no temporary file left


def flip(data, at):
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


@pytest.mark.parametrize("spoil", [
    pytest.param(lambda s: flip(s, 0), id="version"),
    pytest.param(lambda s: flip(s, 5), id="nonce"),
    pytest.param(lambda s: flip(s, 20), id="ciphertext"),
    pytest.param(lambda s: flip(s, len(s) - 1), id="tag"),
    pytest.param(lambda s: s[:-1], id="truncated"),
    pytest.param(lambda s: s[:10], id="shorter-than-any"),
    pytest.param(lambda s: b"", id="empty"),
    pytest.param(lambda s: s + b"\0", id="trailing-byte"),
])
def test_unprotect_refuses_changed_bytes(app_dir, spoil):
    sealed = dataprotect.protect(b"a record of some length")
    with pytest.raises(ValueError):
        dataprotect.unprotect(spoil(sealed))


def test_unprotect_refuses_another_key(app_dir):
    sealed = dataprotect.protect(b"record")
    os.remove(key_file(app_dir))
    with pytest.raises(ValueError):
        dataprotect.unprotect(sealed)


def test_damaged_key_file(app_dir):
    app_dir.mkdir()
    key_file(app_dir).write_bytes(b"short")
    with pytest.raises(ValueError, match="damaged"):
        dataprotect.protect(b"record")


def test_first_use_from_many_threads_makes_one_key(app_dir):
    sealed, start = [], threading.Barrier(8)

    def protect():
        start.wait()
        sealed.append(dataprotect.protect(b"record"))

    threads = [threading.Thread(target=protect) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert len(sealed) == 8
    assert all(dataprotect.unprotect(s) == b"record" for s in sealed)
    assert os.listdir(app_dir) == [dataprotect.KEY_FILE]


SECRET = b"-----BEGIN RSA PRIVATE KEY-----\nSECRET-KEY-BYTES\n-----END RSA PRIVATE KEY-----\n"


@pytest.mark.parametrize("call, error, message", [
    pytest.param(lambda f: dataprotect.protect(SECRET.decode()), TypeError, "bytes-like object is required, not 'str'",
                 id="text"),
    pytest.param(lambda f: dataprotect.protect(SECRET, b"a.record"), TypeError, "takes 1 positional argument",
                 id="a-second-argument"),
    pytest.param(lambda f: _protect.protect(SECRET, f, SECRET), TypeError,
                 r"protect\(\) takes at most 2 arguments \(3 given\)", id="native-one-too-many"),
    pytest.param(lambda f: _protect.unprotect(SECRET, key=f), TypeError,
                 r"unprotect\(\) got an unexpected keyword argument 'key'", id="native-unknown-keyword"),
    pytest.param(lambda f: _protect.protect(SECRET, 5), TypeError, "int", id="native-key-file-int"),
    pytest.param(lambda f: _protect.protect(SECRET, f + "\ud800"), UnicodeEncodeError, "surrogate",
                 id="native-key-file-surrogate"),
])
@pytest.mark.skipif(sys.platform == "win32", reason="the key file is the other platforms' own")
def test_argument_slips_name_types_never_values(app_dir, call, error, message):
    with pytest.raises(error, match=message) as e:
        call(str(key_file(app_dir)))
    assert b"SECRET" not in str(e.value).encode()
