import datetime

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding
from cryptography.x509.oid import ExtensionOID

from quillmarsh.ios import pairing
from tests.phone.pairing import device_public_key
from tests.phone.pki import pki

KEYS = ["RootCertificate", "RootPrivateKey", "HostCertificate", "HostPrivateKey", "DeviceCertificate"]
CERTS = ["RootCertificate", "HostCertificate", "DeviceCertificate"]


@pytest.fixture(scope="module")
def made():
    before = datetime.datetime.now(datetime.timezone.utc)
    out = pairing.make_certificates(device_public_key())
    after = datetime.datetime.now(datetime.timezone.utc)
    return out, before, after


def cert(made, name):
    return x509.load_pem_x509_certificate(made[0][name])


def test_five_items_in_order(made):
    assert list(made[0]) == KEYS and all(isinstance(v, bytes) for v in made[0].values())


@pytest.mark.parametrize("name", CERTS)
def test_certificate_profile(made, name):
    c = cert(made, name)
    _, before, after = made
    assert c.version == x509.Version.v3 and c.serial_number == 1
    assert c.subject.public_bytes() == c.issuer.public_bytes() == b"0\x00"  # a sequence of nothing
    assert c.not_valid_after - c.not_valid_before == datetime.timedelta(days=3650)
    five = datetime.timedelta(minutes=5)
    naive = lambda t: t.replace(tzinfo=None, microsecond=0)  # noqa: E731
    assert naive(before - five) <= c.not_valid_before <= naive(after - five) + datetime.timedelta(seconds=1)
    assert c.signature_algorithm_oid == x509.SignatureAlgorithmOID.RSA_WITH_SHA256
    cert(made, "RootCertificate").public_key().verify(
        c.signature, c.tbs_certificate_bytes, padding.PKCS1v15(), hashes.SHA256())


def test_all_three_share_their_instants(made):
    times = {(cert(made, n).not_valid_before, cert(made, n).not_valid_after) for n in CERTS}
    assert len(times) == 1


@pytest.mark.parametrize("name, ca", [("RootCertificate", True), ("HostCertificate", False),
                                      ("DeviceCertificate", False)])
def test_extensions(made, name, ca):
    c = cert(made, name)
    expected = [(ExtensionOID.BASIC_CONSTRAINTS, True), (ExtensionOID.SUBJECT_KEY_IDENTIFIER, False)]
    if not ca:
        expected.append((ExtensionOID.KEY_USAGE, True))
    assert [(e.oid, e.critical) for e in c.extensions] == expected
    constraints = c.extensions.get_extension_for_class(x509.BasicConstraints).value
    assert constraints.ca is ca and constraints.path_length is None
    identifier = c.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value
    assert identifier == x509.SubjectKeyIdentifier.from_public_key(c.public_key())  # RFC 5280 method 1
    if not ca:
        usage = c.extensions.get_extension_for_class(x509.KeyUsage).value
        assert (usage.digital_signature, usage.key_encipherment) == (True, True)
        assert not any((usage.content_commitment, usage.data_encipherment, usage.key_agreement,
                        usage.key_cert_sign, usage.crl_sign))


def test_basic_constraints_of_a_leaf_encode_as_an_empty_sequence(made):
    der = cert(made, "HostCertificate").public_bytes(serialization.Encoding.DER)
    # OID 2.5.29.19, critical TRUE, then an OCTET STRING holding SEQUENCE {}.
    assert bytes.fromhex("0603551d130101ff04023000") in der


@pytest.mark.parametrize("name, subject", [("RootPrivateKey", "RootCertificate"),
                                           ("HostPrivateKey", "HostCertificate")])
def test_private_keys(made, name, subject):
    pem = made[0][name]
    assert pem.startswith(b"-----BEGIN RSA PRIVATE KEY-----\n") and b"ENCRYPTED" not in pem
    key = serialization.load_pem_private_key(pem, None)
    assert key.key_size == 2048 and key.public_key().public_numbers().e == 65537
    assert key.public_key().public_numbers() == cert(made, subject).public_key().public_numbers()


@pytest.mark.parametrize("form", [serialization.PublicFormat.PKCS1,
                                  serialization.PublicFormat.SubjectPublicKeyInfo])
def test_device_certificate_carries_the_phone_key_unchanged(form):
    made = pairing.make_certificates(device_public_key(form))
    device = x509.load_pem_x509_certificate(made["DeviceCertificate"])
    phone = serialization.load_pem_private_key(pki().device_key, None).public_key()
    assert device.public_key().public_numbers() == phone.public_numbers()


def test_every_call_makes_new_keys(made):
    again = pairing.make_certificates(device_public_key())
    for name in KEYS:
        assert again[name] != made[0][name]


def pem_of_ec_key():
    return ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


@pytest.mark.parametrize("key", [
    pytest.param(b"", id="empty"),
    pytest.param(b"not a key", id="garbage"),
    pytest.param(device_public_key()[:120], id="truncated"),
    pytest.param(device_public_key().replace(b"MIIB", b"MIIC", 1), id="damaged"),
    pytest.param(pki().device_cert, id="a-certificate"),
    pytest.param(pki().device_key, id="a-private-key"),
    pytest.param(pem_of_ec_key(), id="not-rsa"),
])
def test_not_an_rsa_public_key(key):
    with pytest.raises(ValueError, match="public key"):
        pairing.make_certificates(key)


@pytest.mark.parametrize("key", [device_public_key().decode(), None, 42])
def test_key_must_be_bytes(key):
    with pytest.raises(TypeError):
        pairing.make_certificates(key)


def test_accepts_any_bytes_like_key():
    made = pairing.make_certificates(memoryview(bytearray(device_public_key())))
    assert list(made) == KEYS
