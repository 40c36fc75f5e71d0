#pragma once
// PBKDF2 with HMAC-SHA1 or HMAC-SHA256 (RFC 8018), byte for byte what OpenSSL's
// PKCS5_PBKDF2_HMAC gives, made for the millions of rounds a backup keybag asks for.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "core/crypto/openssl.hpp"

namespace qm::backup {

enum class Hash { Sha1, Sha256 };

// A keybag may ask for 2^32 - 1 rounds, which take many minutes: a derivation asks this about
// every tenth of a second of work whether to go on.
using GoOn = std::function<bool()>;

// Thrown when `go_on` answered false; nothing derived is left anywhere.
struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("the key derivation was stopped") {}
};

// `length` bytes derived from `password` and `salt` in `rounds` iterations (at least 1, else
// std::invalid_argument). Every intermediate state is wiped before it returns or throws.
// Without `go_on` the derivation runs to its end.
ossl::Secret pbkdf2_hmac(Hash hash, std::string_view password, std::string_view salt, std::uint64_t rounds,
                         std::size_t length, const GoOn& go_on = {});

}  // namespace qm::backup
