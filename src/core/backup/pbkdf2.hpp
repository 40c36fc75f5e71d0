#pragma once
// PBKDF2 with HMAC-SHA1 or HMAC-SHA256 (RFC 8018), byte for byte what OpenSSL's
// PKCS5_PBKDF2_HMAC gives, made for the millions of rounds a backup keybag asks for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/crypto/openssl.hpp"

namespace qm::backup {

enum class Hash { Sha1, Sha256 };

// `length` bytes derived from `password` and `salt` in `rounds` iterations (at least 1, else
// std::invalid_argument). Every intermediate state is wiped before it returns.
ossl::Secret pbkdf2_hmac(Hash hash, std::string_view password, std::string_view salt, std::uint64_t rounds,
                         std::size_t length);

}  // namespace qm::backup
