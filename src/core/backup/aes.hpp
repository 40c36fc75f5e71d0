#pragma once
// The two AES operations of an encrypted backup: RFC 3394 key unwrap, and the CBC decryption
// of a stream with a zero IV and no padding handling. Keys are 16, 24 or 32 bytes (AES-128,
// -192, -256); any other length throws std::invalid_argument.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/crypto/openssl.hpp"

namespace qm::backup {

// The key that `wrapped` wraps under `kek`, with RFC 3394's default initial value; nullopt when
// the integrity check fails or `wrapped` is not a whole number of 8-byte blocks, 24 at least.
std::optional<ossl::Secret> aes_unwrap(std::string_view kek, std::string_view wrapped);

// AES-CBC decryption of one stream fed in pieces of any length. A trailing part-block is held
// back for the next piece. Calls from several threads take turns.
class CbcDecryptor {
public:
    static constexpr std::size_t kBlock = 16;

    explicit CbcDecryptor(std::string_view key);

    // Bytes of plaintext that update() gives for `n` more bytes of ciphertext, unless another
    // update comes first.
    std::size_t output_size(std::size_t n) const;
    // Decrypts into `out` and gives the bytes written. Throws std::invalid_argument after
    // finish(), or when `capacity` is less than the output (another update came between).
    std::size_t update(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t capacity);
    // Ends the stream. Throws std::length_error when the total was not a whole number of
    // blocks, std::invalid_argument when the stream had already ended.
    void finish();

private:
    mutable std::mutex lock_;
    ossl::CipherCtxPtr ctx_;
    std::size_t held_ = 0;
    bool finished_ = false;
};

}  // namespace qm::backup
