import hashlib
import os
import plistlib
import struct
import threading
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillmarsh import backup
from tests.capped import run_capped
from tests.backup_keys import (
    PASSWORD,
    ClassKey,
    Keybag,
    cbc,
    encrypt_file,
    file_record,
    keyed_archive,
    record,
    wrap,
)

UID = plistlib.UID
WRONG = ("That password doesn't open this backup. It's the password you chose when you turned on "
         "'Encrypt local backup', not your iPhone passcode.")
U1, U2, U3 = b"\x01" * 16, b"\x02" * 16, b"\x03" * 16


def parsed(blob):
    kb = backup.Keybag(blob)
    return kb.attrs, kb.class_keys, kb.uuid, kb.wrap


@pytest.mark.parametrize(
    "blob, attrs, class_keys, uuid, wrap",
    [
        pytest.param(b"", {}, {}, None, None, id="empty"),
        pytest.param(b"SALT\x00\x00\x00", {}, {}, None, None, id="under-8-bytes"),
        pytest.param(record(b"SALT", b"s" * 20) + b"ITER\x00\x00", {b"SALT": b"s" * 20}, {}, None, None,
                     id="cut-in-a-header"),
        pytest.param(record(b"ITER", 10) + b"SALT\x00\x00\x00\x30" + b"s" * 20, {b"ITER": 10, b"SALT": b"s" * 20}, {},
                     None, None, id="overlong-last-record"),
        pytest.param(b"SALT\xff\xff\xff\xff" + b"abcdef" + record(b"ITER", 1), {b"SALT": b"abcdef" + record(b"ITER", 1)},
                     {}, None, None, id="4-GiB-length"),
        pytest.param(record(b"UUID", U1) + record(b"WRAP", 1) + record(b"SALT", b"a" * 20) + record(b"SALT", b"b" * 20)
                     + record(b"VERS", 4) + record(b"XYZW", b"12345"),
                     {b"SALT": b"b" * 20, b"VERS": 4, b"XYZW": b"12345"}, {}, U1, 1, id="repeated-attribute"),
        pytest.param(record(b"SALT", b"four") + record(b"DPSL", b"1234"), {b"SALT": 0x666F7572, b"DPSL": 0x31323334},
                     {}, None, None, id="4-byte-salts-read-as-numbers"),
        pytest.param(record(b"UUID", U1) + record(b"UUID", U2) + record(b"CLAS", 3) + record(b"WRAP", 2)
                     + record(b"UUID", U3) + record(b"CLAS", 4) + record(b"KTYP", 0),
                     {}, {3: {b"UUID": U2, b"CLAS": 3}, 4: {b"UUID": U3, b"CLAS": 4, b"KTYP": 0}},
                     U1, 2, id="first-wrap-is-the-keybags-wherever-it-stands"),
        pytest.param(record(b"UUID", U1) + record(b"WRAP", 1) + record(b"CLAS", 9) + record(b"WPKY", b"w" * 40)
                     + record(b"UUID", U2) + record(b"CLAS", 5),
                     {}, {9: {b"CLAS": 9, b"WPKY": b"w" * 40}, 5: {b"UUID": U2, b"CLAS": 5}}, U1, 1,
                     id="class-records-before-the-second-uuid"),
        pytest.param(record(b"UUID", U1) + record(b"UUID", U2) + record(b"WRAP", 2) + record(b"UUID", U3)
                     + record(b"CLAS", 1) + record(b"CLAS", 2),
                     {}, {2: {b"UUID": U3, b"CLAS": 2}}, U1, 2, id="without-clas-dropped-repeated-tag-keeps-last"),
        pytest.param(record(b"UUID", U1) + record(b"UUID", U2) + record(b"CLAS", 1) + record(b"KTYP", 0)
                     + record(b"UUID", U3) + record(b"CLAS", 7) + record(b"UUID", U1) + record(b"CLAS", 1),
                     {}, {1: {b"UUID": U1, b"CLAS": 1}, 7: {b"UUID": U3, b"CLAS": 7}}, U1, None,
                     id="later-class-key-replaces-same-class"),
        pytest.param(record(b"UUID", U1) + record(b"UUID", U2) + record(b"CLAS", b"\x00\x03")
                     + record(b"UUID", U3) + record(b"CLAS", b"\x00\x00\x00\x00\x04") + record(b"UUID", U1),
                     {}, {}, U1, None, id="clas-of-other-lengths-dropped"),
        pytest.param(record(b"UUID", b"1234") + record(b"WRAP", b"ab"), {}, {}, 0x31323334, b"ab",
                     id="values-as-they-come"),
    ],
)
def test_keybag_parse(blob, attrs, class_keys, uuid, wrap):
    assert parsed(blob) == (attrs, class_keys, uuid, wrap)
    assert list(parsed(blob)[1]) == list(class_keys)
    assert backup.Keybag(blob).keys == {}


def test_tlv_walks_lazily_over_any_buffer():
    blob = record(b"ABCD", b"hi") + record(b"EFGH", 7) + b"IJKL\x00\x00\x00\x09xyz"
    walk = backup._tlv(bytearray(blob))
    assert next(walk) == (b"ABCD", b"hi")
    assert list(walk) == [(b"EFGH", b"\x00\x00\x00\x07"), (b"IJKL", b"xyz")]
    assert list(backup._tlv(memoryview(blob)[:10])) == [(b"ABCD", b"hi")]


records = st.lists(st.tuples(st.sampled_from([b"UUID", b"WRAP", b"CLAS", b"WPKY", b"SALT", b"ITER", b"\x00\xff@z"]),
                             st.binary(max_size=48)), max_size=24)


@settings(max_examples=settings.default.max_examples * 3)
@given(records, st.binary(max_size=7))
def test_the_walk_gives_back_the_records_laid_end_to_end(recs, tail):
    blob = b"".join(record(t, v) for t, v in recs) + tail
    assert list(backup._tlv(blob)) == recs
    backup.Keybag(blob)


@settings(max_examples=settings.default.max_examples * 3)
@given(st.binary(max_size=300))
def test_any_bytes_parse(blob):
    kb = backup.Keybag(blob)
    assert all(isinstance(c, int) for c in kb.class_keys)


def test_a_phone_keybag_parses_into_its_class_keys():
    kb = Keybag(classes=[ClassKey(1, wrap=3, pbky=b"p" * 32), ClassKey(2), ClassKey(3, wrap=1, ktyp=None)])
    got = backup.Keybag(kb.blob)
    assert (got.uuid, got.wrap) == (kb.uuid, 1)
    assert {t: got.attrs[t] for t in (b"SALT", b"ITER", b"DPSL", b"DPIC")} == {
        b"SALT": kb.salt, b"ITER": kb.iterations, b"DPSL": kb.dpsl, b"DPIC": kb.dpic}
    assert list(got.class_keys) == [1, 2, 3]
    assert got.class_keys[1] == {b"UUID": kb.classes[0].uuid, b"CLAS": 1, b"WRAP": 3, b"KTYP": 0,
                                 b"WPKY": wrap(kb.kek, kb.classes[0].key), b"PBKY": b"p" * 32}
    assert set(got.class_keys[3]) == {b"UUID", b"CLAS", b"WRAP", b"WPKY"}
    assert backup.Keybag.CLASS_TAGS == {b"CLAS", b"WRAP", b"WPKY", b"KTYP", b"PBKY"}
    assert backup.Keybag.__doc__ == (
        "The backup keybag: the class keys, each wrapped with a key made from the backup password.")


@pytest.mark.parametrize(
    "classes, unlocked",
    [
        ([ClassKey(c, wrap=w) for c, w in ((1, 1), (2, 2), (3, 3), (4, None), (5, 6))], {2, 3, 5}),
        ([ClassKey(1, wpky=False), ClassKey(2, pbky=b"k" * 32), ClassKey(3, ktyp=None)], {2, 3}),
        ([ClassKey(c) for c in range(1, 12)], set(range(1, 12))),
        ([ClassKey(2), ClassKey(0xFFFFFFFF)], {2, 0xFFFFFFFF}),
    ],
)
@pytest.mark.parametrize("dpsl", [os.urandom(20), None], ids=["dpsl", "no-dpsl"])
def test_unlock_unwraps_the_passcode_wrapped_class_keys(classes, unlocked, dpsl):
    kb = Keybag(classes=classes, dpsl=dpsl)
    got = backup.Keybag(kb.blob)
    assert got.unlock(PASSWORD) is None
    assert got.keys == {c: kb.keys[c] for c in unlocked} and set(kb.keys) == unlocked


@pytest.mark.parametrize(
    "classes",
    [[ClassKey(1, wrap=1), ClassKey(2, wrap=None), ClassKey(3, wpky=False)], [ClassKey(4, wrap=0)], []],
)
def test_unlock_without_qualifying_class_keys(classes):
    kb = backup.Keybag(Keybag(classes=classes).blob)
    for password in (PASSWORD, "anything"):
        with pytest.raises(backup.BackupError, match="^This backup's keys couldn't be read.$") as e:
            kb.unlock(password)
        assert type(e.value) is backup.BackupError and e.value.args == ("This backup's keys couldn't be read.",)
    assert kb.keys == {}


def test_a_wrong_password_leaves_the_keys_as_they_were():
    kb = Keybag(password="right one")
    got = backup.Keybag(kb.blob)
    for _ in range(2):
        with pytest.raises(backup.WrongPassword) as e:
            got.unlock("wrong one")
        assert e.value.args == (WRONG,) and e.value.__cause__ is None and e.value.__suppress_context__
        assert got.keys == {}
    got.unlock("right one")
    table = got.keys
    with pytest.raises(backup.WrongPassword):
        got.unlock("right one ")
    assert got.keys is table and table == kb.keys


@pytest.mark.parametrize(
    "wpky",
    [lambda kb: wrap(os.urandom(32), kb.classes[1].key), lambda kb: b"w" * 20, lambda kb: b"wpky"],
    ids=["wrapped-under-another-key", "20-bytes", "4-bytes"],
)
def test_one_class_key_that_does_not_unwrap_is_a_wrong_password(wpky):
    kb = Keybag(classes=[ClassKey(1), ClassKey(2), ClassKey(3)])
    blob = kb.blob.replace(record(b"WPKY", wrap(kb.kek, kb.classes[1].key)), record(b"WPKY", wpky(kb)))
    with pytest.raises(backup.WrongPassword):
        backup.Keybag(blob).unlock(PASSWORD)


@pytest.mark.parametrize(
    "drop, missing",
    [
        ((b"SALT",), b"SALT"),
        ((b"ITER",), b"ITER"),
        ((b"DPIC",), b"DPIC"),
        ((b"DPIC", b"SALT"), b"DPIC"),
        ((b"DPSL", b"DPIC", b"SALT"), b"SALT"),
        ((b"DPSL", b"ITER"), b"ITER"),
    ],
)
def test_missing_derivation_values_are_key_errors(drop, missing):
    kb = backup.Keybag(Keybag().blob)
    for tag in drop:
        del kb.attrs[tag]
    with pytest.raises(KeyError) as e:
        kb.unlock(PASSWORD)
    assert e.value.args == (missing,) and kb.keys == {}


@pytest.mark.parametrize(
    "tag, value",
    [(b"ITER", b"\x00\x01"), (b"DPIC", b"\x00\x00\x00\x00\x01"), (b"ITER", 0), (b"DPIC", 0),
     (b"SALT", b"salt"), (b"DPSL", b"salt")],
)
def test_derivation_values_the_format_cannot_mean(tag, value):
    blob = Keybag(classes=[ClassKey(1)]).blob
    kb = backup.Keybag(blob + record(tag, value))
    with pytest.raises(ValueError, match=tag.decode()):
        kb.unlock(PASSWORD)


def test_keybag_of_under_8_bytes_unlocks_to_a_key_error_for_salt():
    with pytest.raises(KeyError) as e:
        backup.Keybag(b"1234567").unlock(PASSWORD)
    assert e.value.args == (b"SALT",)


@pytest.mark.parametrize("password", [b"bytes", None, 5])
def test_the_password_is_text(password):
    with pytest.raises(TypeError):
        backup.Keybag(Keybag().blob).unlock(password)


def test_a_password_that_utf8_cannot_encode_is_not_echoed():
    with pytest.raises(ValueError) as e:
        backup.Keybag(Keybag().blob).unlock("secret\ud800")
    assert "secret" not in repr(e.value.args) and e.value.__context__ is None


SECRET = "hunter2 never shown"


@pytest.mark.parametrize(
    "call, named",
    [
        (lambda kb: backup.Keybag([SECRET]), "blob"),
        (lambda kb: kb.unlock([SECRET]), "password"),
        (lambda kb: kb.unlock(SECRET.encode()), "password"),
        (lambda kb: kb.unwrap(1, [SECRET]), "wrapped"),
        (lambda kb: kb.unwrap(SECRET, b"w" * 40), "cls"),
        (lambda kb: backup._decryptor([SECRET]), "key"),
        (lambda kb: backup._decryptor(SECRET), "key"),
        (lambda kb: backup._decryptor(b"k" * 32).update([SECRET]), "data"),
        (lambda kb: backup._file_record([SECRET]), "blob"),
        (lambda kb: backup._tlv([SECRET]), "blob"),
        # Calls that fit no parameter list.
        (lambda kb: kb.unlock(SECRET, 1), "unlock"),
        (lambda kb: kb.unlock(pasword=SECRET), "pasword"),
        (lambda kb: backup.Keybag.unlock(5, SECRET), "Keybag"),
        (lambda kb: kb.unwrap(1, SECRET.encode(), 2), "unwrap"),
        (lambda kb: kb.unwrap(wrapped=SECRET.encode()), "cls"),
        (lambda kb: backup.Keybag(SECRET.encode(), 1), "Keybag"),
        (lambda kb: backup._decryptor(SECRET.encode(), 1), "_decryptor"),
        (lambda kb: backup._decryptor(b"k" * 32).update(SECRET.encode(), 1), "update"),
        (lambda kb: backup._file_record(SECRET.encode(), 1), "_file_record"),
        (lambda kb: backup._tlv(blob=SECRET.encode(), more=1), "_tlv"),
    ],
)
def test_a_wrong_argument_names_its_parameter_never_its_value(call, named):
    kb = backup.Keybag(b"")
    with pytest.raises(TypeError) as e:
        call(kb)
    assert named in str(e.value) and "hunter2" not in str(e.value)
    assert kb.keys == {}


@pytest.mark.parametrize("dpsl", [b"d" * 20, None], ids=["in-the-first-derivation", "in-the-second"])
def test_ctrl_c_ends_the_longest_derivation_with_nothing_unlocked(dpsl):
    # 2^32 - 1 rounds of each derivation take half an hour. In a child under a time cap, so that
    # one that does not stop fails here instead of holding up the run.
    blob = record(b"UUID", U1) + record(b"WRAP", 1) + record(b"SALT", b"s" * 20) + record(b"ITER", 2**32 - 1)
    if dpsl is not None:
        blob += record(b"DPSL", dpsl) + record(b"DPIC", 2**32 - 1)
    blob += record(b"UUID", U2) + record(b"CLAS", 1) + record(b"WRAP", 2) + record(b"WPKY", b"w" * 40)
    elapsed, keys = run_capped(f"""
import signal, threading, time
from quillmarsh import backup
kb = backup.Keybag({blob!r})
threading.Timer(0.3, signal.pthread_kill, (threading.get_ident(), signal.SIGINT)).start()
start = time.monotonic()
try:
    kb.unlock("a password")
except KeyboardInterrupt:
    result = [time.monotonic() - start, repr(kb.keys)]
""", timeout=30)
    assert 0.3 <= elapsed < 3 and keys == "{}"


@pytest.mark.parametrize("password", ["", "a", "é"])
def test_unlock_leaves_the_interpreters_shared_objects_alone(password):
    with pytest.raises(backup.WrongPassword):
        backup.Keybag(Keybag(classes=[ClassKey(1)]).blob).unlock(password)
    assert [bytes([i])[0] for i in range(256)] == list(range(256))


PASSWORDS = ["", "a", "correct horse battery staple", "Passwört ünïcödé 密码 🔑", "x" * 64, "y" * 65, "é" * 40]


@pytest.mark.parametrize("password", PASSWORDS)
@pytest.mark.parametrize(
    "salt, iterations, dpsl, dpic",
    [
        (os.urandom(20), 1, None, 1),
        (os.urandom(20), 2, os.urandom(20), 1),
        (b"", 3, b"", 2),
        (os.urandom(100), 1000, os.urandom(65), 1001),
        (os.urandom(3), 1, os.urandom(5), 5000),
    ],
)
def test_the_derivations_match_another_pbkdf2(password, salt, iterations, dpsl, dpic):
    kb = Keybag(password=password, classes=[ClassKey(1)], salt=salt, iterations=iterations, dpsl=dpsl, dpic=dpic)
    got = backup.Keybag(kb.blob)
    got.unlock(password)
    assert got.keys == kb.keys


def hashlib_keybag(password, salt, iterations, dpsl, dpic, class_key):
    secret = password.encode()
    head = record(b"UUID", U1) + record(b"WRAP", 1) + record(b"SALT", salt) + record(b"ITER", iterations)
    if dpsl is not None:
        secret = hashlib.pbkdf2_hmac("sha256", secret, dpsl, dpic, 32)
        head += record(b"DPSL", dpsl) + record(b"DPIC", dpic)
    kek = hashlib.pbkdf2_hmac("sha1", secret, salt, iterations, 32)
    return head + record(b"UUID", U2) + record(b"CLAS", 3) + record(b"WRAP", 2) + record(b"WPKY", wrap(kek, class_key))


salts = st.binary(max_size=80).filter(lambda s: len(s) != 4)


@given(st.text(max_size=80), salts, st.integers(1, 300), st.one_of(st.none(), salts), st.integers(1, 300))
def test_the_derivations_match_hashlib(password, salt, iterations, dpsl, dpic):
    class_key = os.urandom(32)
    kb = backup.Keybag(hashlib_keybag(password, salt, iterations, dpsl, dpic, class_key))
    kb.unlock(password)
    assert kb.keys == {3: class_key}


def test_unlock_lets_other_threads_run_during_the_derivation():
    kb = backup.Keybag(Keybag(classes=[ClassKey(1)], dpic=3_000_000).blob)
    span = []

    def work():
        span.append(time.monotonic())
        kb.unlock(PASSWORD)
        span.append(time.monotonic())

    ticks = []
    t = threading.Thread(target=work)
    t.start()
    while t.is_alive():
        ticks.append(time.monotonic())
    t.join(timeout=60)
    start, end = span
    quarter = (end - start) / 4
    assert any(start + quarter < tick < end - quarter for tick in ticks)
    assert set(kb.keys) == {1}


@pytest.fixture(scope="module")
def unlocked():
    kb = Keybag(classes=[ClassKey(1), ClassKey(3), ClassKey(4, wrap=1)])
    got = backup.Keybag(kb.blob)
    got.unlock(PASSWORD)
    return kb, got


def test_unwrap_gives_the_file_key(unlocked):
    kb, got = unlocked
    file_key = os.urandom(32)
    blob = kb.wrapped(3, file_key)
    assert got.unwrap(3, blob[4:]) == file_key
    assert got.unwrap(3, bytearray(wrap(kb.keys[3], b"k" * 16))) == b"k" * 16


@pytest.mark.parametrize("locked, cls", [(True, 1), (True, -1), (True, 0), (False, 4), (False, 99)])
def test_unwrap_without_a_class_key(unlocked, locked, cls):
    kb = backup.Keybag(Keybag().blob) if locked else unlocked[1]
    with pytest.raises(backup.BackupError) as e:
        kb.unwrap(cls, b"w" * 40)
    assert e.value.args == (f"This backup has no key for protection class {cls}.",)
    assert e.value.__cause__ is None and not e.value.__suppress_context__


@pytest.mark.parametrize(
    "damage",
    [
        lambda w: w[:5] + bytes([w[5] ^ 1]) + w[6:],
        lambda w: w[:-1],
        lambda w: w + b"\x00" * 4,
        lambda w: w[:16],
        lambda w: b"",
    ],
    ids=["changed-byte", "39-bytes", "44-bytes", "16-bytes", "empty"],
)
def test_a_damaged_wrapped_key(unlocked, damage):
    kb, got = unlocked
    wrapped = kb.wrapped(1, os.urandom(32))[4:]
    with pytest.raises(backup.BackupError) as e:
        got.unwrap(1, damage(wrapped))
    assert e.value.args == ("A file in this backup is damaged and couldn't be unlocked.",)
    assert type(e.value) is backup.BackupError and e.value.__suppress_context__ and e.value.__cause__ is None


def test_a_class_key_of_a_length_aes_does_not_take():
    kb = backup.Keybag(b"")
    kb.keys = {1: b"k" * 40}
    with pytest.raises(ValueError):
        kb.unwrap(1, b"w" * 40)


@pytest.mark.parametrize("pieces, outputs", [((32,), (32,)), ((20, 12), (16, 16)), ((5, 5, 5, 1), (0, 0, 0, 16)),
                                             ((0, 48, 0), (0, 48, 0)), ((), ())])
def test_the_decryptor_gives_whole_blocks_as_they_come(pieces, outputs):
    key = os.urandom(32)
    plain = os.urandom(sum(pieces))
    cipher = cbc(key, plain)
    d = backup._decryptor(key)
    got, at = [], 0
    for n in pieces:
        got.append(d.update(cipher[at:at + n]))
        at += n
    assert [len(g) for g in got] == list(outputs)
    assert b"".join(got) == plain and d.finalize() == b""


@given(st.sampled_from([16, 24, 32]), st.integers(0, 40), st.lists(st.integers(0, 100), max_size=12))
def test_the_decryptor_matches_cbc_in_any_pieces(key_size, blocks, cuts):
    key = os.urandom(key_size)
    plain = os.urandom(16 * blocks)
    cipher = cbc(key, plain)
    d = backup._decryptor(key)
    edges = sorted(min(c * 7, len(cipher)) for c in cuts)
    parts = [cipher[a:b] for a, b in zip([0] + edges, edges + [len(cipher)])]
    assert b"".join(d.update(memoryview(p)) for p in parts) + d.finalize() == plain


def test_the_decryptor_leaves_the_padding():
    key = os.urandom(32)
    d = backup._decryptor(key)
    assert d.update(encrypt_file(key, b"abc")) == b"abc" + b"\x0d" * 13


@pytest.mark.parametrize("total", [1, 15, 17, 33])
def test_a_ragged_stream_fails_at_finalize(total):
    d = backup._decryptor(b"k" * 32)
    assert len(d.update(os.urandom(total))) == total // 16 * 16
    with pytest.raises(ValueError):
        d.finalize()


def test_a_decryptor_serves_one_stream():
    d = backup._decryptor(b"k" * 16)
    d.finalize()
    with pytest.raises(ValueError):
        d.update(b"x" * 16)
    with pytest.raises(ValueError):
        d.finalize()


@pytest.mark.parametrize("size", [0, 15, 33, 64])
def test_the_decryptor_takes_aes_keys_only(size):
    with pytest.raises(ValueError):
        backup._decryptor(b"k" * size)


KEY44 = struct.pack("<i", 3) + b"w" * 40


@pytest.mark.parametrize(
    "blob, expected",
    [
        pytest.param(file_record(3, None, 1234), (3, None, 1234), id="no-encryption-key"),
        pytest.param(file_record(3, b"1234567", 10), (3, None, 10), id="7-byte-key"),
        pytest.param(file_record(2, KEY44, 10), (3, b"w" * 40, 10), id="44-byte-key"),
        pytest.param(file_record(2, KEY44, 10, inline=True), (3, b"w" * 40, 10), id="inline-key"),
        pytest.param(file_record(None, b"\xff\xff\xff\xff" + b"w" * 40, 5), (-1, b"w" * 40, 5), id="class-minus-1"),
        pytest.param(file_record(4, b"\x04\x00\x00\x00abcd", None), (4, b"abcd", None), id="8-bytes-and-no-size"),
        pytest.param(file_record(None, None, None), (None, None, None), id="nothing"),
        pytest.param(file_record("three", b"short", "big"), ("three", None, "big"), id="values-unchanged"),
        pytest.param(keyed_archive(["$null", {"EncryptionKey": UID(2), "Size": 1}, {"NS.data": UID(3)}, KEY44]),
                     (None, None, 1), id="ns-data-not-dereferenced"),
        pytest.param(keyed_archive(["$null", {"EncryptionKey": UID(2), "ProtectionClass": 1}, {"other": KEY44}]),
                     (1, None, None), id="key-without-ns-data"),
        pytest.param(keyed_archive(["$null", {"EncryptionKey": UID(2), "ProtectionClass": 1}, "text"]),
                     (1, None, None), id="key-of-another-kind"),
        pytest.param(keyed_archive(["$null", {"EncryptionKey": UID(0), "ProtectionClass": 1}]), (1, None, None),
                     id="key-refers-to-null"),
        pytest.param(keyed_archive([], {"ProtectionClass": 6, "EncryptionKey": KEY44, "Size": 2}), (3, b"w" * 40, 2),
                     id="root-inline"),
    ],
)
def test_file_record(blob, expected):
    assert backup._file_record(blob) == expected


def archive(**top):
    return plistlib.dumps(top, fmt=plistlib.FMT_BINARY)


@pytest.mark.parametrize(
    "blob, error",
    [
        pytest.param(b"", ValueError, id="empty"),
        pytest.param(b"bplist00junk", ValueError, id="not-a-plist"),
        pytest.param(archive(**{"$top": {"root": UID(1)}}), KeyError, id="no-objects"),
        pytest.param(archive(**{"$objects": ["$null", {}]}), KeyError, id="no-top"),
        pytest.param(archive(**{"$objects": ["$null", {}], "$top": {"roots": UID(1)}}), KeyError, id="no-root"),
        pytest.param(keyed_archive(["$null", {}], 2), IndexError, id="root-out-of-range"),
        pytest.param(keyed_archive(["$null", {"EncryptionKey": UID(9)}]), IndexError, id="key-out-of-range"),
        pytest.param(keyed_archive(["$null", UID(1)]), ValueError, id="reference-loop"),
        pytest.param(keyed_archive(["$null", ["not", "a", "dictionary"]]), ValueError, id="root-an-array"),
        pytest.param(keyed_archive(["$null", {}], "root"), ValueError, id="root-a-text"),
        pytest.param(plistlib.dumps([1, 2], fmt=plistlib.FMT_BINARY), ValueError, id="top-an-array"),
        pytest.param(archive(**{"$objects": {"1": {}}, "$top": {"root": UID(1)}}), ValueError, id="objects-a-dict"),
    ],
)
def test_file_records_that_cannot_be_read(blob, error):
    with pytest.raises(error) as e:
        backup._file_record(blob)
    if error is KeyError:
        assert e.value.args[0] in ("$objects", "$top", "root")


def test_a_file_key_from_its_record_decrypts_the_file(unlocked):
    kb, got = unlocked
    file_key = os.urandom(32)
    cls, wrapped, size = backup._file_record(file_record(3, kb.wrapped(3, file_key), 5))
    d = backup._decryptor(got.unwrap(cls, wrapped))
    assert (d.update(encrypt_file(file_key, b"hello")) + d.finalize())[:size] == b"hello"
