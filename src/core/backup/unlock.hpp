#pragma once
// Unlocking a keybag with the backup password, as Apple's software does it: the key made from
// the password (PBKDF2 with HMAC-SHA256 and then HMAC-SHA1 over its output, or the second
// alone), and the class keys that key unwraps.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/pbkdf2.hpp"
#include "core/crypto/openssl.hpp"

namespace qm::backup {

// A keybag value as unlocking meets it. Parsing gives a number or a byte string, but the
// keybag's tables are its owner's to change, so a number may be of any size and a value of any
// kind.
struct KeybagValue {
    enum class Kind { Number, Bytes, Other };
    Kind kind = Kind::Other;
    // A Number's lowest 64 bits, two's complement, and whether they are all of it.
    std::int64_t number = 0;
    bool whole = true;
    std::string bytes;  // a Bytes value
};

// A keybag value that unlocking needs and cannot use; `tag` names it.
struct UnusableValue : std::runtime_error {
    enum class Problem {
        Missing,     // the keybag lacks it (what() is the tag)
        WrongKind,   // a byte string is needed and it is some other kind
        Meaningless  // of the right kind, but no value the keybag format can mean
    };
    UnusableValue(Problem p, std::string t, const std::string& text) : std::runtime_error(text), problem(p), tag(t) {}
    Problem problem;
    std::string tag;
};

// A class key wrapped with the key made from the password does not unwrap with it.
struct WrongPassword : std::runtime_error {
    WrongPassword() : std::runtime_error("a class key does not unwrap with the key made from the password") {}
};

// No class key is wrapped with the key made from the password.
struct NoClassKeys : std::runtime_error {
    NoClassKeys() : std::runtime_error("the keybag has no class key wrapped with the password") {}
};

// One derivation of the password key.
struct Derivation {
    Hash hash;
    std::string salt;
    std::uint32_t rounds;
};

// A keybag-level value by its tag; nothing when the keybag lacks it.
using AttrLookup = std::function<std::optional<KeybagValue>(std::string_view tag)>;

// The derivations, in the order they run: only when there is a DPSL, HMAC-SHA256 with DPSL and
// DPIC, whose output is the next one's password; then HMAC-SHA1 with SALT and ITER. Looks the
// tags up in that order and throws UnusableValue for the first that is missing or of no use (a
// salt of 4 bytes reads as a number; rounds from 1 to 2^32 - 1).
std::vector<Derivation> derivations(const AttrLookup& attrs);

// The values of one class key that decide whether the password key unwraps it.
struct ClassKeyValues {
    std::optional<KeybagValue> wpky, wrap;
};

// The WPKY of a class key wrapped with the password key: one with a WPKY and a WRAP (0 when it
// has none) with the kWrapPasscode bit. Nothing for any other. A WPKY that parsing read as a
// number is given as no bytes, which unwraps as no key does; one of another kind throws
// UnusableValue.
std::optional<std::string> passcode_wrapped(const ClassKeyValues& class_key);

// The class keys, from passcode_wrapped, unwrapped in order with the key the derivations make
// from `password`. Throws WrongPassword at the first that does not unwrap (the rest are not
// tried), NoClassKeys when there are none (after the derivations, so that a keybag without
// usable class keys takes as long as any), and Stopped when `go_on` says so. Every secret made
// on the way is wiped.
std::vector<ossl::Secret> unwrap_class_keys(std::string_view password, const std::vector<Derivation>& derivations,
                                            const std::vector<std::string>& wrapped, const GoOn& go_on = {});

}  // namespace qm::backup
