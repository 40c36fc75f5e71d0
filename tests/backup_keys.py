"""Keybags, wrapped keys and file records built the way a phone writes them into a backup, with
the cryptography package's own PBKDF2, AES key wrap and AES-CBC (independent of the module)."""
import os
import plistlib
import struct
from dataclasses import dataclass, field

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.keywrap import aes_key_wrap

PASSWORD = "correct horse"
WRAP_PASSCODE = 2
# Stands for the phone's own key, which wraps class keys that lack the passcode bit.
DEVICE_KEY = bytes(range(32))


def record(tag, value):
    """One keybag record: 4-byte tag, big-endian length, value (an int is 4 bytes, big-endian)."""
    if isinstance(value, int):
        value = struct.pack(">I", value)
    return tag + struct.pack(">I", len(value)) + value


def pbkdf2(algorithm, password, salt, iterations):
    return PBKDF2HMAC(algorithm, 32, salt, iterations).derive(password)


def password_key(password, salt, iterations, dpsl=None, dpic=None):
    """The key that wraps the class keys: HMAC-SHA1 PBKDF2, after an HMAC-SHA256 one when the
    keybag carries DPSL."""
    secret = password.encode()
    if dpsl is not None:
        secret = pbkdf2(hashes.SHA256(), secret, dpsl, dpic)
    return pbkdf2(hashes.SHA1(), secret, salt, iterations)


def wrap(kek, key):
    return aes_key_wrap(kek, key)


def key_blob(protection_class, wrapped):
    """A protection class and a wrapped key in one byte string (ManifestKey, EncryptionKey)."""
    return struct.pack("<i", protection_class) + wrapped


@dataclass
class ClassKey:
    """One class key of a keybag. `wrap` None leaves the WRAP record out; a key whose WRAP lacks
    the passcode bit is wrapped with some other key, as a device key would be."""

    cls: int
    key: bytes = field(default_factory=lambda: os.urandom(32))
    wrap: int | None = WRAP_PASSCODE
    wpky: bool = True
    ktyp: int | None = 0
    pbky: bytes | None = None
    uuid: bytes = field(default_factory=lambda: os.urandom(16))

    def records(self, kek):
        out = record(b"UUID", self.uuid) + record(b"CLAS", self.cls)
        if self.wrap is not None:
            out += record(b"WRAP", self.wrap)
        if self.ktyp is not None:
            out += record(b"KTYP", self.ktyp)
        if self.wpky:
            wrapping = kek if (self.wrap or 0) & WRAP_PASSCODE else DEVICE_KEY
            out += record(b"WPKY", wrap(wrapping, self.key))
        if self.pbky is not None:
            out += record(b"PBKY", self.pbky)
        return out


@dataclass
class Keybag:
    """A backup keybag. `blob` is what Manifest.plist's "BackupKeyBag" holds; `keys` the class
    keys that unlocking with `password` yields (only those wrapped with the password key)."""

    password: str = PASSWORD
    classes: list = field(default_factory=lambda: [ClassKey(c) for c in (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)])
    salt: bytes = field(default_factory=lambda: os.urandom(20))
    iterations: int = 10
    # iOS 10.2 and later: a first HMAC-SHA256 derivation; None leaves DPSL/DPIC out.
    dpsl: bytes | None = field(default_factory=lambda: os.urandom(20))
    dpic: int = 20
    uuid: bytes = field(default_factory=lambda: os.urandom(16))
    wrap: int = 1

    @property
    def kek(self):
        return password_key(self.password, self.salt, self.iterations, self.dpsl, self.dpic)

    @property
    def keys(self):
        return {c.cls: c.key for c in self.classes if c.wpky and (c.wrap or 0) & WRAP_PASSCODE}

    def head(self):
        out = record(b"VERS", 4) + record(b"TYPE", 1) + record(b"UUID", self.uuid)
        out += record(b"HMCK", bytes(40)) + record(b"WRAP", self.wrap)
        out += record(b"SALT", self.salt) + record(b"ITER", self.iterations)
        if self.dpsl is not None:
            out += record(b"DPWT", 1) + record(b"DPIC", self.dpic) + record(b"DPSL", self.dpsl)
        return out

    @property
    def blob(self):
        kek = self.kek
        return self.head() + b"".join(c.records(kek) for c in self.classes)

    def wrapped(self, cls, key):
        """`key` wrapped under class key `cls`, as a key blob."""
        return key_blob(cls, wrap(self.keys[cls], key))


def keyed_archive(objects, root=1):
    """A binary NSKeyedArchiver property list; `root` is put in "$top" as given (an int becomes
    a UID reference)."""
    top = plistlib.UID(root) if isinstance(root, int) else root
    archive = {"$archiver": "NSKeyedArchiver", "$objects": objects, "$top": {"root": top}, "$version": 100000}
    return plistlib.dumps(archive, fmt=plistlib.FMT_BINARY, sort_keys=False)


def file_record(protection_class=None, key=None, size=None, *, inline=False, path="Media/DCIM/100APPLE/IMG_0001.JPG"):
    """A Manifest.db file record: an archived MBFile. `key` is the EncryptionKey's bytes (a key
    blob), held in an NSData object it refers to, or in the MBFile itself when `inline`."""
    mbfile = {"$class": plistlib.UID(3), "RelativePath": plistlib.UID(2), "Flags": 0}
    objects = ["$null", mbfile, path, {"$classname": "MBFile", "$classes": ["MBFile", "NSObject"]}]
    if protection_class is not None:
        mbfile["ProtectionClass"] = protection_class
    if size is not None:
        mbfile["Size"] = size
    if key is not None and inline:
        mbfile["EncryptionKey"] = key
    elif key is not None:
        mbfile["EncryptionKey"] = plistlib.UID(len(objects))
        objects.append({"NS.data": key, "$class": plistlib.UID(len(objects) + 1)})
        objects.append({"$classname": "NSMutableData", "$classes": ["NSMutableData", "NSData", "NSObject"]})
    return keyed_archive(objects)


def cbc(key, data, encrypt=True):
    """AES-CBC with a zero IV, no padding handling."""
    cipher = Cipher(algorithms.AES(key), modes.CBC(bytes(16)))
    op = cipher.encryptor() if encrypt else cipher.decryptor()
    return op.update(data) + op.finalize()


def encrypt_file(key, plain):
    """A stored file of an encrypted backup: PKCS#7 padded, AES-CBC, zero IV."""
    padder = padding.PKCS7(128).padder()
    return cbc(key, padder.update(plain) + padder.finalize())
