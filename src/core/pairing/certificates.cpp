/*
 * Makes the keys and X.509 certificates of one pairing. `make_certificates` drives the work: it
 * generates the root and host keys, reads the phone's public key, then has the root key sign all
 * three certificates, its own included. Each certificate is filled in, extended, signed and
 * written as PEM in that order, because the signature covers what was set before it. OpenSSL
 * failures end in CryptoError, except that an unreadable phone key is reported as
 * std::invalid_argument. `random_uuid` stands apart and shares only the error handling.
 */
#include "core/pairing/certificates.hpp"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "core/common/errors.hpp"

namespace qm::pairing {

namespace {

constexpr int kKeyBits = 2048;
constexpr long kValidDays = 3650;
constexpr std::time_t kBackdate = 5 * 60;

using NamePtr = std::unique_ptr<X509_NAME, ossl::Free<X509_NAME_free>>;
using ConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, ossl::Free<BASIC_CONSTRAINTS_free>>;
using BitsPtr = std::unique_ptr<ASN1_BIT_STRING, ossl::Free<ASN1_BIT_STRING_free>>;
using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, ossl::Free<ASN1_OCTET_STRING_free>>;

// Zero and negative results both count as failure, as EVP calls may return either. Positive
// results pass whatever their size, which X509_sign needs: it returns the signature's length, 256
// for a 2048-bit key.
void check(int ok, const char* what) {
    if (ok <= 0) ossl::fail(what);
}

// keyUsage bit numbers (RFC 5280, 4.2.1.3).
constexpr int kDigitalSignature = 0;
constexpr int kKeyEncipherment = 2;

// Needs the public key already set on `x`, since the key identifier is hashed from it, and has to
// run before signing.
void add_extensions(X509* x, bool ca) {
    ConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
    if (!constraints) ossl::fail("cannot make basicConstraints");
    constraints->ca = ca ? 0xFF : 0;  // false is DER's default and left out of the encoding
    // The 1 marks the extension critical. The final 0 makes the call fail if the extension is
    // already present. `x` receives its own encoding, so `constraints` is still freed here.
    check(X509_add1_ext_i2d(x, NID_basic_constraints, constraints.get(), 1, 0), "cannot add basicConstraints");

    // RFC 5280 method 1: SHA-1 of the subjectPublicKey bit string's contents.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check(X509_pubkey_digest(x, EVP_sha1(), digest, &length), "cannot hash the public key");
    OctetsPtr identifier(ASN1_OCTET_STRING_new());
    if (!identifier) ossl::fail("cannot make subjectKeyIdentifier");
    check(ASN1_OCTET_STRING_set(identifier.get(), digest, static_cast<int>(length)),
          "cannot make subjectKeyIdentifier");
    check(X509_add1_ext_i2d(x, NID_subject_key_identifier, identifier.get(), 0, 0), "cannot add subjectKeyIdentifier");

    if (ca) return;
    BitsPtr usage(ASN1_BIT_STRING_new());
    if (!usage) ossl::fail("cannot make keyUsage");
    check(ASN1_BIT_STRING_set_bit(usage.get(), kDigitalSignature, 1), "cannot make keyUsage");
    // Bits count from the most significant end, so bits 0 and 2 together give the byte 1010 0000,
    // or 0xA0.
    check(ASN1_BIT_STRING_set_bit(usage.get(), kKeyEncipherment, 1), "cannot make keyUsage");
    check(X509_add1_ext_i2d(x, NID_key_usage, usage.get(), 1, 0), "cannot add keyUsage");
}

// High half first: 0x4F becomes "4F".
std::string hex_byte(unsigned char b) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[b >> 4], digits[b & 15]};
}

}  // namespace

ossl::KeyPtr generate_key() {
    ossl::KeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!ctx) ossl::fail("cannot set up RSA key generation");
    // Has to precede the two settings below, which apply to a context already prepared for key
    // generation.
    check(EVP_PKEY_keygen_init(ctx.get()), "cannot set up RSA key generation");
    check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kKeyBits), "cannot set the RSA key size");
    // 65537 is OpenSSL's default exponent; asked for by name so that no default can change it.
    std::unique_ptr<BIGNUM, ossl::Free<BN_free>> exponent(BN_new());
    if (!exponent || !BN_set_word(exponent.get(), RSA_F4)) ossl::fail("cannot set the RSA exponent");
    // The set1 call copies the number, so `exponent` still owns and frees its own.
    check(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()), "cannot set the RSA exponent");
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_keygen(ctx.get(), &key), "cannot generate an RSA key");
    return ossl::KeyPtr(key);
}

ossl::KeyPtr read_public_key(std::string_view pem) {
    ossl::BioPtr bio = ossl::memory_bio(pem, "cannot read the phone's public key");
    ossl::KeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) throw std::invalid_argument("The phone's public key cannot be read: " + ossl::reason() + ".");
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        throw std::invalid_argument("The phone's public key is not an RSA key.");
    return key;
}

std::string certificate(EVP_PKEY* public_key, EVP_PKEY* signer, bool ca, std::time_t not_before) {
    ossl::X509Ptr x(X509_new());
    if (!x) ossl::fail("cannot make a certificate");
    // Extensions are permitted only in version 3 certificates.
    check(X509_set_version(x.get(), X509_VERSION_3), "cannot set the certificate version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1), "cannot set the serial number");
    NamePtr empty(X509_NAME_new());
    if (!empty) ossl::fail("cannot make an empty name");
    // Both setters copy the name, so one empty object serves as issuer and subject.
    check(X509_set_issuer_name(x.get(), empty.get()), "cannot set the issuer");
    check(X509_set_subject_name(x.get(), empty.get()), "cannot set the subject");
    std::time_t start = not_before;
    // Both ends are offsets from the same `start`, so the span is exactly 3650 days however long
    // the calls take.
    if (!X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, 0, &start) ||
        !X509_time_adj_ex(X509_getm_notAfter(x.get()), static_cast<int>(kValidDays), 0, &start))
        ossl::fail("cannot set the validity");
    check(X509_set_pubkey(x.get(), public_key), "cannot set the public key");
    add_extensions(x.get(), ca);
    check(X509_sign(x.get(), signer, EVP_sha256()), "cannot sign the certificate");
    ossl::BioPtr out(BIO_new(BIO_s_mem()));
    if (!out) ossl::fail("cannot write the certificate");
    check(PEM_write_bio_X509(out.get(), x.get()), "cannot write the certificate");
    return ossl::contents(out.get());
}

ossl::Secret private_pem(EVP_PKEY* key) {
    // The secure heap's memory BIO wipes what it held when it goes.
    ossl::BioPtr out(BIO_new(BIO_s_secmem()));
    if (!out) ossl::fail("cannot write the private key");
    check(PEM_write_bio_PrivateKey_traditional(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "cannot write the private key");
    return ossl::Secret(ossl::contents(out.get()));
}

Certificates make_certificates(std::string_view device_public_key) {
    // Read once, before the slow key generation, so that all three certificates start at the same
    // second.
    const std::time_t not_before = std::time(nullptr) - kBackdate;
    ossl::KeyPtr root = generate_key();
    ossl::KeyPtr host = generate_key();
    ossl::KeyPtr device = read_public_key(device_public_key);
    Certificates out;
    out.root_certificate = certificate(root.get(), root.get(), true, not_before);
    out.root_private_key = private_pem(root.get());
    out.host_certificate = certificate(host.get(), root.get(), false, not_before);
    out.host_private_key = private_pem(host.get());
    // Only the phone's public half is known here, so no private key goes with this certificate.
    out.device_certificate = certificate(device.get(), root.get(), false, not_before);
    return out;
}

std::string random_uuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) ossl::fail("cannot make a random UUID");
    // The mask keeps the low four random bits and the OR writes the version: 0xB7 becomes 0x47, so
    // this group starts with "4".
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    // Here six random bits stay below the fixed top bits 10: 0xFF becomes 0xBF, and the group
    // starts with 8, 9, A or B.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Positions count bytes, not digits: four bytes, or eight digits, come before the first
        // hyphen.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex_byte(b[i]);
    }
    return out;
}

}  // namespace qm::pairing
