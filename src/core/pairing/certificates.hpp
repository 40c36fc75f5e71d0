#pragma once
// The key material of one pairing with a phone: a root certificate and key, a certificate and
// key for this computer, and a certificate for the phone's own public key. Every certificate
// has empty names, serial 1 and ten years (3650 days) of validity, as Apple's software makes
// them; the phone checks them against the pairing, not against names.
#include <openssl/evp.h>

#include <ctime>
#include <string>
#include <string_view>

#include "core/crypto/openssl.hpp"

namespace qm::pairing {

struct Certificates {
    std::string root_certificate;
    ossl::Secret root_private_key;
    std::string host_certificate;
    ossl::Secret host_private_key;
    std::string device_certificate;
};

// A new RSA key of 2048 bits with public exponent 65537. Throws CryptoError.
ossl::KeyPtr generate_key();

// An RSA public key from PEM, either form (PKCS#1 RSAPublicKey or SubjectPublicKeyInfo).
// Throws std::invalid_argument carrying OpenSSL's reason.
ossl::KeyPtr read_public_key(std::string_view pem);

// One certificate of `public_key` signed by `signer` with SHA-256, valid from `not_before` for
// 3650 days; key usage is added only to a certificate that is not a CA. PEM. Throws CryptoError.
std::string certificate(EVP_PKEY* public_key, EVP_PKEY* signer, bool ca, std::time_t not_before);

// The private key as unencrypted PKCS#1 PEM ("BEGIN RSA PRIVATE KEY"). Throws CryptoError.
ossl::Secret private_pem(EVP_PKEY* key);

// Two new keys (root, then host) and the three certificates, all dated five minutes before
// now, so that a phone whose clock runs a little behind takes them as valid already.
// Throws std::invalid_argument for a device key that is not an RSA public key in PEM, and
// CryptoError when OpenSSL fails.
Certificates make_certificates(std::string_view device_public_key);

// A new random (version 4) UUID, upper-case, in its 8-4-4-4-12 form.
std::string random_uuid();

}  // namespace qm::pairing
