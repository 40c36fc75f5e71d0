"""Signed and unsigned copies of a program for the signer check under Wine.

sign_samples.py PROGRAM OUTDIR writes into OUTDIR:
  unsigned.exe         the program as built
  signed.exe           signed under a certificate whose subject has O=ORGANIZATION
  signed_no_org.exe    signed under a certificate whose subject has no O=
  signed_long_org.exe  signed under a certificate whose O= is LONG_ORGANIZATION
  signed_by_ca.exe     signed under a certificate with O=ISSUED_ORGANIZATION, issued by a CA
                       whose own O= is CA_ORGANIZATION; the signature carries both
  tampered.exe         signed.exe with one byte of its code changed afterwards
The certificates are made afresh on every run; all but the CA-issued one are self-signed.
"""

import datetime
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

# The tests hold the same texts.
ORGANIZATION = "Quillmärsh Tëst Signing Ltd"
LONG_ORGANIZATION = "Ö" + "Long Organisation " * 33 + "End"
ISSUED_ORGANIZATION = "Quillmarsh Issued Signer Ltd"
CA_ORGANIZATION = "Quillmarsh Throwaway CA Ltd"


def make_certificate(common_name, organization, issuer=None, ca=False):
    """A certificate and its key; self-signed unless `issuer` (a certificate and key) is given."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    attributes = [x509.NameAttribute(NameOID.COMMON_NAME, common_name)]
    if organization is not None:
        attributes.append(x509.NameAttribute(NameOID.ORGANIZATION_NAME, organization))
    name = x509.Name(attributes)
    issuer_name, issuer_key = (issuer[0].subject, issuer[1]) if issuer else (name, key)
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(issuer_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
    )
    if ca:
        builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
    else:
        builder = builder.add_extension(
            x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), critical=False
        )
    return builder.sign(issuer_key, hashes.SHA256()), key


def write_signer(folder: Path, stem: str, chain, key):
    """The signing certificate and what it chains to, in one file, and its key."""
    cert_path, key_path = folder / f"{stem}.crt", folder / f"{stem}.key"
    cert_path.write_bytes(b"".join(c.public_bytes(serialization.Encoding.PEM) for c in chain))
    key_path.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.TraditionalOpenSSL,
            serialization.NoEncryption(),
        )
    )
    return cert_path, key_path


def sign(program: Path, out: Path, cert: Path, key: Path):
    out.unlink(missing_ok=True)
    subprocess.run(
        ["osslsigncode", "sign", "-certs", str(cert), "-key", str(key), "-h", "sha256",
         "-in", str(program), "-out", str(out)],
        check=True,
        stdout=subprocess.DEVNULL,
    )


def first_section_offset(image: bytes) -> int:
    """Where the raw data of the first section starts: bytes the signature's digest covers."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections = pe + 24 + struct.unpack_from("<H", image, pe + 20)[0]
    return struct.unpack_from("<I", image, sections + 20)[0]


def main(program: str, outdir: str):
    program_path, out = Path(program), Path(outdir)
    out.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(program_path, out / "unsigned.exe")
    with tempfile.TemporaryDirectory() as keys:
        keys = Path(keys)
        for stem, organization in (
            ("signed", ORGANIZATION),
            ("signed_no_org", None),
            ("signed_long_org", LONG_ORGANIZATION),
        ):
            cert, key = make_certificate("Quillmarsh test signer", organization)
            sign(program_path, out / f"{stem}.exe", *write_signer(keys, stem, [cert], key))
        ca = make_certificate("Quillmarsh throwaway CA", CA_ORGANIZATION, ca=True)
        cert, key = make_certificate("Quillmarsh issued signer", ISSUED_ORGANIZATION, issuer=ca)
        sign(program_path, out / "signed_by_ca.exe", *write_signer(keys, "signed_by_ca", [cert, ca[0]], key))
    image = bytearray((out / "signed.exe").read_bytes())
    image[first_section_offset(image) + 16] ^= 0xFF
    (out / "tampered.exe").write_bytes(image)


if __name__ == "__main__":
    main(*sys.argv[1:])
