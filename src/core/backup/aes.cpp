#include "core/backup/aes.hpp"

#include <openssl/err.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "core/common/bytes.hpp"

namespace qm::backup {
namespace {

void check_key(std::string_view key) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32)
        throw std::invalid_argument("an AES key is 16, 24 or 32 bytes long, not " + std::to_string(key.size()));
}

const EVP_CIPHER* wrap_cipher(std::size_t key_size) {
    return key_size == 16 ? EVP_aes_128_wrap() : key_size == 24 ? EVP_aes_192_wrap() : EVP_aes_256_wrap();
}

const EVP_CIPHER* cbc_cipher(std::size_t key_size) {
    return key_size == 16 ? EVP_aes_128_cbc() : key_size == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}

// OpenSSL takes lengths as int.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;
// EVP asks for room for a block more than the input of an update.
constexpr std::size_t kBlockRoom = 32;

}  // namespace

std::optional<ossl::Secret> aes_unwrap(std::string_view kek, std::string_view wrapped) {
    check_key(kek);
    if (wrapped.size() < 24 || wrapped.size() % 8 != 0 || wrapped.size() > kMaxStep) return std::nullopt;
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) ossl::fail("AES key unwrap");
    if (EVP_DecryptInit_ex(ctx.get(), wrap_cipher(kek.size()), nullptr, bytes::u8(kek), nullptr) != 1)
        ossl::fail("AES key unwrap");
    ossl::Secret out(std::string(wrapped.size() + kBlockRoom, '\0'));
    int n = 0;
    // The whole input in one update: a failed integrity check is a failed update.
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.bytes().data()), &n, bytes::u8(wrapped),
                          static_cast<int>(wrapped.size())) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    out.bytes().resize(static_cast<std::size_t>(n));
    return out;
}

CbcDecryptor::CbcDecryptor(std::string_view key) : ctx_(EVP_CIPHER_CTX_new()) {
    check_key(key);
    if (!ctx_) ossl::fail("AES-CBC");
    const unsigned char iv[kBlock] = {};
    if (EVP_DecryptInit_ex(ctx_.get(), cbc_cipher(key.size()), nullptr, bytes::u8(key), iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1)
        ossl::fail("AES-CBC");
}

std::size_t CbcDecryptor::output_size(std::size_t n) const {
    std::lock_guard<std::mutex> hold(lock_);
    // Rounds down to whole blocks: with 5 bytes held and 30 more coming, 35 gives 32.
    return (held_ + n) / kBlock * kBlock;
}

std::size_t CbcDecryptor::update(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t capacity) {
    std::lock_guard<std::mutex> hold(lock_);
    if (finished_) throw std::invalid_argument("the decryptor's stream has already ended");
    const std::size_t total = (held_ + n) / kBlock * kBlock;
    // Tested before the cipher context is touched, so a refused call leaves the stream where it
    // was.
    if (capacity < total) throw std::invalid_argument("the decryptor was fed from two threads at once");
    while (n > 0) {
        const std::size_t step = n < kMaxStep ? n : kMaxStep;
        int written = 0;
        if (EVP_DecryptUpdate(ctx_.get(), out, &written, in, static_cast<int>(step)) != 1) ossl::fail("AES-CBC");
        // Mirrors the part-block that EVP keeps inside the context: 5 held and a step of 30 write
        // 32 bytes and leave 3.
        held_ = (held_ + step) % kBlock;
        in += step;
        out += written;
        n -= step;
    }
    return total;
}

void CbcDecryptor::finish() {
    std::lock_guard<std::mutex> hold(lock_);
    if (finished_) throw std::invalid_argument("the decryptor's stream has already ended");
    // Set before the length test, so the stream counts as ended even when that test throws.
    finished_ = true;
    if (held_ != 0)
        throw std::length_error("the ciphertext is not a whole number of 16-byte blocks (" + std::to_string(held_) +
                                " bytes left over)");
}

}  // namespace qm::backup
