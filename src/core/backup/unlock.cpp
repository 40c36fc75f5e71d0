#include "core/backup/unlock.hpp"

#include <utility>

#include "core/backup/aes.hpp"
#include "core/backup/keybag.hpp"

namespace qm::backup {
namespace {

using Problem = UnusableValue::Problem;

// What each derivation makes, and what unwraps the class keys: an AES-256 key.
constexpr std::size_t kKeyLength = 32;

std::string named(std::string_view tag) { return "the keybag's " + std::string(tag); }

KeybagValue require(const AttrLookup& attrs, std::string_view tag) {
    std::optional<KeybagValue> value = attrs(tag);
    if (!value) throw UnusableValue(Problem::Missing, std::string(tag), std::string(tag));
    return std::move(*value);
}

std::string salt_of(const KeybagValue& value, std::string_view tag) {
    switch (value.kind) {
        case KeybagValue::Kind::Bytes: return value.bytes;
        case KeybagValue::Kind::Number:
            throw UnusableValue(Problem::Meaningless, std::string(tag),
                                named(tag) + " is 4 bytes long, which the keybag format reads as a number, not a salt");
        case KeybagValue::Kind::Other: break;
    }
    throw UnusableValue(Problem::WrongKind, std::string(tag), named(tag) + " is not a byte string");
}

std::uint32_t rounds_of(const KeybagValue& value, std::string_view tag) {
    if (value.kind != KeybagValue::Kind::Number)
        throw UnusableValue(Problem::Meaningless, std::string(tag), named(tag) + " is not a 4-byte number");
    if (!value.whole)
        throw UnusableValue(Problem::Meaningless, std::string(tag),
                            named(tag) + " asks for more rounds than 64 bits count");
    if (value.number < 1 || value.number > 0xFFFFFFFFLL)
        throw UnusableValue(Problem::Meaningless, std::string(tag),
                            named(tag) + " asks for " + std::to_string(value.number) + " rounds");
    return static_cast<std::uint32_t>(value.number);
}

// Both values are looked up before either is looked at.
Derivation derivation(Hash hash, const KeybagValue& salt, std::string_view salt_tag, const AttrLookup& attrs,
                      std::string_view rounds_tag) {
    const KeybagValue rounds = require(attrs, rounds_tag);
    return {hash, salt_of(salt, salt_tag), rounds_of(rounds, rounds_tag)};
}

}  // namespace

std::vector<Derivation> derivations(const AttrLookup& attrs) {
    std::vector<Derivation> out;
    if (const std::optional<KeybagValue> dpsl = attrs("DPSL"))
        out.push_back(derivation(Hash::Sha256, *dpsl, "DPSL", attrs, "DPIC"));
    const KeybagValue salt = require(attrs, "SALT");
    out.push_back(derivation(Hash::Sha1, salt, "SALT", attrs, "ITER"));
    return out;
}

std::optional<std::string> passcode_wrapped(const ClassKeyValues& class_key) {
    if (!class_key.wpky) return std::nullopt;
    // A class key without WRAP, or with one that is no number, has no bit set.
    const bool passcode = class_key.wrap && class_key.wrap->kind == KeybagValue::Kind::Number &&
                          (static_cast<std::uint64_t>(class_key.wrap->number) & kWrapPasscode) != 0;
    if (!passcode) return std::nullopt;
    switch (class_key.wpky->kind) {
        case KeybagValue::Kind::Bytes: return class_key.wpky->bytes;
        case KeybagValue::Kind::Number: return std::string();
        case KeybagValue::Kind::Other: break;
    }
    throw UnusableValue(Problem::WrongKind, "WPKY", "a class key's WPKY is not a byte string");
}

std::vector<ossl::Secret> unwrap_class_keys(std::string_view password, const std::vector<Derivation>& derivations,
                                            const std::vector<std::string>& wrapped, const GoOn& go_on) {
    ossl::Secret key;
    std::string_view secret = password;
    for (const Derivation& d : derivations) {
        key = pbkdf2_hmac(d.hash, secret, d.salt, d.rounds, kKeyLength, go_on);
        secret = key.bytes();
    }
    std::vector<ossl::Secret> out;
    for (const std::string& class_key : wrapped) {
        std::optional<ossl::Secret> unwrapped = aes_unwrap(secret, class_key);
        if (!unwrapped) throw WrongPassword();
        out.push_back(std::move(*unwrapped));
    }
    if (out.empty()) throw NoClassKeys();
    return out;
}

}  // namespace qm::backup
