"""The backup module's two slow steps against what they are built on.

Unlocking: a keybag asking for 10,000,000 rounds of PBKDF2-HMAC-SHA256 (DPIC) and then 10,000
of PBKDF2-HMAC-SHA1 (ITER), unlocked by Keybag.unlock, against hashlib.pbkdf2_hmac making the
same two derivations in the same run (whose key also builds the keybag). Target: at least
3.5 times faster.

Decrypting: the module's streaming decryptor on 1 MiB pieces against OpenSSL's EVP AES-256-CBC
on the same pieces (bench/cbc_baseline, native) and against the cryptography package's
decryptor (EVP too, from Python). Target: at least 0.9 of EVP's throughput.
"""
import hashlib
import os
import pathlib
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

from quillmarsh import backup  # noqa: E402
from tests.backup_keys import record, wrap  # noqa: E402

BASELINE = REPO / "build" / "bench" / "cbc_baseline"
DPIC, ITER = 10_000_000, 10_000
PASSWORD = "a backup password"
MiB = 1 << 20
STREAM_MIB = 256
ROUNDS = 3


def hashlib_derivations(salt, dpsl):
    secret = hashlib.pbkdf2_hmac("sha256", PASSWORD.encode(), dpsl, DPIC, 32)
    return hashlib.pbkdf2_hmac("sha1", secret, salt, ITER, 32)


def bench_unlock():
    salt, dpsl = os.urandom(20), os.urandom(20)
    t_hashlib, kek = float("inf"), None
    t_unlock = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        kek = hashlib_derivations(salt, dpsl)
        t_hashlib = min(t_hashlib, time.perf_counter() - start)
        blob = (record(b"UUID", os.urandom(16)) + record(b"WRAP", 1) + record(b"SALT", salt)
                + record(b"ITER", ITER) + record(b"DPSL", dpsl) + record(b"DPIC", DPIC)
                + record(b"UUID", os.urandom(16)) + record(b"CLAS", 3) + record(b"WRAP", 2)
                + record(b"WPKY", wrap(kek, os.urandom(32))))
        kb = backup.Keybag(blob)
        start = time.perf_counter()
        kb.unlock(PASSWORD)
        t_unlock = min(t_unlock, time.perf_counter() - start)
    print(f"unlock, DPIC {DPIC:,} + ITER {ITER:,}: {t_unlock:.3f} s; hashlib.pbkdf2_hmac, the same two: "
          f"{t_hashlib:.3f} s; {t_hashlib / t_unlock:.2f}x faster (target 3.5x)")


def bench_decrypt():
    key = os.urandom(32)
    pieces = [os.urandom(MiB) for _ in range(16)]
    stream = pieces * (STREAM_MIB // len(pieces))

    def ours():
        d = backup._decryptor(key)
        for p in stream:
            d.update(p)
        d.finalize()

    def theirs():
        d = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).decryptor()
        for p in stream:
            d.update(p)
        d.finalize()

    def best(fn):
        t = float("inf")
        for _ in range(5):
            start = time.perf_counter()
            fn()
            t = min(t, time.perf_counter() - start)
        return t

    t_ours, t_crypto = best(ours), best(theirs)
    native = subprocess.run([str(BASELINE), str(STREAM_MIB), str(MiB), "5"], capture_output=True, text=True,
                            check=True)
    t_evp = float(native.stdout)
    rate = lambda t: STREAM_MIB / t  # noqa: E731
    print(f"decryptor, {STREAM_MIB} MiB in 1 MiB pieces: {rate(t_ours):.0f} MiB/s; EVP AES-256-CBC (native): "
          f"{rate(t_evp):.0f} MiB/s; cryptography's decryptor: {rate(t_crypto):.0f} MiB/s; "
          f"{t_evp / t_ours:.2f} of EVP (target 0.9)")


if __name__ == "__main__":
    if not BASELINE.exists():
        sys.exit(f"{BASELINE} is missing: run `make build` first")
    bench_decrypt()
    bench_unlock()
