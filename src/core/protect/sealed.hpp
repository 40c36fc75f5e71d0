#pragma once
// Data protection for the current user where the platform offers none of its own: AES-256-GCM
// under a random key kept in a file only that user can read.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/crypto/openssl.hpp"

namespace qm::protect {

inline constexpr std::size_t kKeyBytes = 32;

// The key held in `key_file`. A missing file is made first: a new random key written to a
// private temporary file of mode 0600 and linked into place, so that two processes starting
// at once end up with the one key that landed first. Throws std::filesystem::filesystem_error,
// and CryptoError for a key file of the wrong size.
ossl::Secret user_key(const std::filesystem::path& key_file);

// A version byte, a random 12-byte nonce, the ciphertext and the 16-byte tag. Throws
// CryptoError.
std::string seal(const ossl::Secret& key, std::string_view data);

// The data again. Throws CryptoError for bytes that are short, changed or sealed under another
// key.
std::string open(const ossl::Secret& key, std::string_view sealed);

}  // namespace qm::protect
