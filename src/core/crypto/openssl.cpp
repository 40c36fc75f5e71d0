/*
 * Turns OpenSSL failures into CryptoError and moves bytes between strings and memory BIOs, with a
 * wipe for strings that held secrets.
 */
#include "core/crypto/openssl.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <climits>

#include "core/common/errors.hpp"

namespace qm::ossl {

std::string reason() {
    const unsigned long e = ERR_peek_last_error();
    std::string out;
    if (e == 0) {
        out = "OpenSSL gave no reason";
    } else if (const char* text = ERR_reason_error_string(e)) {
        out = text;
    } else {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out = buf;
    }
    // Cleared only after the text is taken, so that an older entry cannot be reported as the
    // reason for a later failure.
    ERR_clear_error();
    return out;
}

void fail(const std::string& what) { throw CryptoError(what + ": " + reason()); }

BioPtr memory_bio(std::string_view data, const std::string& what) {
    // Tested before the cast below, because BIO_new_mem_buf takes its length as an int.
    if (data.size() > static_cast<std::size_t>(INT_MAX)) throw CryptoError(what + ": too large");
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) fail(what);
    return bio;
}

std::string contents(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

void wipe(std::string& secret) noexcept {
    // The whole capacity: a moved-from or shortened text may still hold bytes past its end.
    secret.resize(secret.capacity());
    // Growing to the capacity does not reallocate, so this overwrites the original buffer.
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace qm::ossl
