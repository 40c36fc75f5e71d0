"""The test pairing: a root CA, a host certificate and a device certificate signed by it, and
the pairing record that holds them, shaped like the records Apple's daemon keeps.

Keys are RSA 2048 and made once per process: the phone, the tests and the record all share
them. The simulated phone's own identity (device certificate and key) is also written once to
a private folder, because the interpreter's TLS layer loads a server identity only from files;
the host's certificate and key never reach a file."""

from __future__ import annotations

import atexit
import datetime
import functools
import os
import shutil
import tempfile
import uuid

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

HOST_ID = "5B9C2E7A-3D41-4F0C-9E6B-1A2D3C4E5F60"
SYSTEM_BUID = "9F1C33C1-4E3B-4B8A-9A7D-0D3C5C8E21AB"
WIFI_MAC = "a8:5b:78:3c:11:02"


def _key() -> rsa.RSAPrivateKey:
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _key_pem(key) -> bytes:
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())


def _cert(subject_key, issuer_key, issuer_name: x509.Name | None, *, ca: bool, common_name: str,
          valid: tuple[datetime.datetime, datetime.datetime] | None = None):
    now = datetime.datetime.now(datetime.timezone.utc)
    not_before, not_after = valid or (now - datetime.timedelta(days=1), now + datetime.timedelta(days=3650))
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    builder = (x509.CertificateBuilder()
               .subject_name(name)
               .issuer_name(issuer_name or name)
               .public_key(subject_key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(not_before)
               .not_valid_after(not_after)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if not ca:
        # A root without key usage may itself act as a client certificate, as libimobiledevice
        # uses it; leaves say what they are for, as a phone's pairing certificates do.
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, key_encipherment=True, content_commitment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=False,
                          crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
    return builder.sign(issuer_key, hashes.SHA256())


class Pki:
    """PEM bytes of every certificate and key of one pairing."""

    def __init__(self):
        root_key, host_key, device_key = _key(), _key(), _key()
        root = _cert(root_key, root_key, None, ca=True, common_name="Simulated Root")
        host = _cert(host_key, root_key, root.subject, ca=False, common_name="Simulated Host")
        device = _cert(device_key, root_key, root.subject, ca=False, common_name="Simulated Device")
        pem = serialization.Encoding.PEM
        self.root_cert = root.public_bytes(pem)
        self.root_key = _key_pem(root_key)
        self.host_cert = host.public_bytes(pem)
        self.host_key = _key_pem(host_key)
        self.device_cert = device.public_bytes(pem)
        self.device_key = _key_pem(device_key)
        # A key of nobody's certificate (for records that do not fit), and a root that signed
        # nothing of this pairing (for a phone that trusts nobody).
        other_key = _key()
        self.other_key = _key_pem(other_key)
        self.stranger_root = _cert(other_key, other_key, None, ca=True, common_name="Stranger Root").public_bytes(pem)
        # A phone certificate nothing could verify: self-signed, long expired, someone else's name.
        odd = _cert(other_key, other_key, None, ca=False, common_name="Not this phone",
                    valid=(datetime.datetime(2001, 1, 1), datetime.datetime(2002, 1, 1)))

        folder = tempfile.mkdtemp(prefix="simphone-identity-")
        atexit.register(shutil.rmtree, folder, True)
        self.device_cert_file, self.device_key_file = self._write(folder, "device", self.device_cert, self.device_key)
        self.odd_identity = self._write(folder, "odd", odd.public_bytes(pem), self.other_key)

    @staticmethod
    def _write(folder: str, name: str, cert: bytes, key: bytes) -> tuple[str, str]:
        paths = os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")
        for path, data in zip(paths, (cert, key)):
            with open(path, "wb") as f:
                f.write(data)
        return paths


@functools.lru_cache(maxsize=None)
def pki() -> Pki:
    return Pki()


def pairing_record() -> dict:
    """A fresh copy of the test pairing record, with the keys Apple's daemon keeps."""
    p = pki()
    return {
        "DeviceCertificate": p.device_cert,
        "EscrowBag": uuid.uuid5(uuid.NAMESPACE_OID, "escrow").bytes * 2,
        "HostCertificate": p.host_cert,
        "HostID": HOST_ID,
        "HostPrivateKey": p.host_key,
        "RootCertificate": p.root_cert,
        "RootPrivateKey": p.root_key,
        "SystemBUID": SYSTEM_BUID,
        "WiFiMACAddress": WIFI_MAC,
    }
