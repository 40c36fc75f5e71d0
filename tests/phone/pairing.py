"""Pair on the simulated phone: it gives its own public key ("DevicePublicKey", PKCS#1 PEM as
phones send it) and a "WiFiAddress", checks a Pair request as a phone does, answers it from a
script the test sets and, after a success, trusts the new pairing for later sessions."""

from __future__ import annotations

import dataclasses

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding

from tests.phone.pki import WIFI_MAC, pki

ESCROW_BAG = bytes(range(32)) * 4
CERTIFICATES = ("DeviceCertificate", "HostCertificate", "RootCertificate")


def device_public_key(form=serialization.PublicFormat.PKCS1) -> bytes:
    """The simulated phone's own public key as PEM."""
    key = serialization.load_pem_private_key(pki().device_key, None).public_key()
    return key.public_bytes(serialization.Encoding.PEM, form)


@dataclasses.dataclass
class PairScript:
    """How the phone answers Pair requests, one entry per request in order: an error code
    (text), or a dict of entries for a success reply (e.g. {"EscrowBag": ...}). When the
    answers run out, a request succeeds with `escrow_bag`."""

    answers: list = dataclasses.field(default_factory=list)
    escrow_bag: bytes | None = ESCROW_BAG
    refusals: list[str] = dataclasses.field(default_factory=list)  # why requests were refused


def _refusal(request: dict) -> str | None:
    """What a phone finds wrong with a Pair request, or None."""
    if request.get("ProtocolVersion") != "2":
        return "ProtocolVersion is not \"2\""
    record = request.get("PairRecord")
    if not isinstance(record, dict):
        return "no PairRecord"
    for key in ("HostID", "SystemBUID"):
        if not isinstance(record.get(key), str) or not record[key]:
            return f"no {key}"
    try:
        root, host, device = (x509.load_pem_x509_certificate(record[k])
                              for k in ("RootCertificate", "HostCertificate", "DeviceCertificate"))
    except (KeyError, TypeError, ValueError):
        return "a certificate is missing or unreadable"
    for cert in (root, host, device):
        try:
            root.public_key().verify(cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(),
                                     cert.signature_hash_algorithm)
        except InvalidSignature:
            return "a certificate is not signed by the root"
    own = serialization.load_pem_public_key(device_public_key()).public_numbers()
    if device.public_key().public_numbers() != own:
        return "the device certificate does not carry the phone's key"
    return None


def install(phone, script: PairScript | None = None) -> PairScript:
    """Teaches the simulated phone Pair; returns the script its answers come from."""
    script = script or PairScript()
    service = phone.lockdown
    service.values["DevicePublicKey"] = device_public_key()
    service.values["WiFiAddress"] = WIFI_MAC

    def pair(_conn, request: dict) -> dict:
        refusal = _refusal(request)
        if refusal is not None:
            script.refusals.append(refusal)
            return {"Request": "Pair", "Error": "InvalidPairRecord"}
        answer = script.answers.pop(0) if script.answers else (
            {} if script.escrow_bag is None else {"EscrowBag": script.escrow_bag})
        if isinstance(answer, str):
            return {"Request": "Pair", "Error": answer}
        record = request["PairRecord"]
        service.trust({k: record[k] for k in ("HostID", "SystemBUID", *CERTIFICATES)})
        return {"Request": "Pair", **answer}

    service.register_request("Pair", pair)
    return script
