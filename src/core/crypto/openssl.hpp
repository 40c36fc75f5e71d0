#pragma once
// Owners of OpenSSL's objects and its reasons for a failure, shared by every module that calls
// OpenSSL (the TLS stream, pairing certificates, backup keys).
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace qm::ossl {

// unique_ptr deleter calling OpenSSL's own free function.
template <auto Fn>
struct Free {
    template <class T>
    void operator()(T* p) const {
        Fn(p);
    }
};
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using KeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX_free>>;

// OpenSSL's reason for the latest failure on this thread; its error queue is empty afterwards.
std::string reason();

// Throws CryptoError "<what>: <reason>".
[[noreturn]] void fail(const std::string& what);

// A read-only memory BIO over `data`, which must outlive it. Throws CryptoError "<what>: ..."
// when `data` is larger than a BIO can address.
BioPtr memory_bio(std::string_view data, const std::string& what);

// Everything written to a memory BIO so far.
std::string contents(BIO* bio);

// Overwrites a secret in place (OPENSSL_cleanse, which the optimiser keeps), then empties it.
void wipe(std::string& secret) noexcept;

// A string holding key material, wiped when it goes.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string bytes) : bytes_(std::move(bytes)) {}
    ~Secret() { wipe(bytes_); }
    Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { wipe(other.bytes_); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            wipe(bytes_);
            bytes_ = std::move(other.bytes_);
            wipe(other.bytes_);
        }
        return *this;
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    const std::string& bytes() const { return bytes_; }
    std::string& bytes() { return bytes_; }
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes_.data()); }
    std::size_t size() const { return bytes_.size(); }

private:
    std::string bytes_;
};

}  // namespace qm::ossl
