#pragma once
// The backup keybag: records of a 4-byte tag, a big-endian 32-bit length and a value, laid end
// to end. The first UUID and WRAP belong to the keybag itself; every later UUID starts a class
// key, whose own records follow it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace qm::backup {

// One record. `value` is cut at the end of the blob when the length runs past it.
struct TlvRecord {
    std::string_view tag, value;
};

// Walks the records of a keybag lazily. Fewer than 8 bytes left end the walk silently.
class TlvWalk {
public:
    explicit TlvWalk(std::string_view blob) : blob_(blob) {}
    std::optional<TlvRecord> next();

private:
    std::string_view blob_;
    std::uint64_t pos_ = 0;
};

// A value of exactly 4 bytes is a big-endian number, whatever its tag; any other stays bytes.
using Datum = std::variant<std::uint32_t, std::string>;
Datum datum_of(std::string_view value);

// Keys to values in the order keys first appeared; a repeated key keeps its place and takes
// the last value, as a dictionary does. Indexed, so that a keybag of many records stays linear.
template <class Key, class Value>
class Ordered {
public:
    void put(const Key& key, Value value) {
        auto [at, added] = index_.try_emplace(key, items_.size());
        if (added) items_.emplace_back(key, std::move(value));
        else items_[at->second].second = std::move(value);
    }
    const Value* find(const Key& key) const {
        auto at = index_.find(key);
        return at == index_.end() ? nullptr : &items_[at->second].second;
    }
    const std::vector<std::pair<Key, Value>>& items() const { return items_; }

private:
    std::vector<std::pair<Key, Value>> items_;
    std::unordered_map<Key, std::size_t> index_;
};

using Records = Ordered<std::string, Datum>;

// The bit of a class key's WRAP that marks it as wrapped with the key made from the password.
inline constexpr std::uint32_t kWrapPasscode = 2;

// The tags that belong to a class key.
inline constexpr std::string_view kClassTags[] = {"CLAS", "WRAP", "WPKY", "KTYP", "PBKY"};

struct ParsedKeybag {
    Records attrs;
    // Protection class to its records.
    Ordered<std::uint32_t, Records> class_keys;
    std::optional<Datum> uuid, wrap;
};

// Never fails: short, overlong and unknown records are taken as they come. A class key without
// a numeric CLAS is dropped.
ParsedKeybag parse_keybag(std::string_view blob);

}  // namespace qm::backup
