#pragma once
// A property list as a plain value, and the bounds that a list from outside is read within.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::plist {

struct Value {
    enum class Kind { Bool, Integer, Real, String, Data, Date, Uid, Array, Dict };

    Kind kind = Kind::Dict;
    bool boolean = false;
    std::int64_t integer = 0;       // also the UID's value
    bool above_int64 = false;       // an integer of 2^63 or more, whose 64 bits `integer` holds
    double real = 0.0;              // also a date: seconds since 2001-01-01 00:00:00 UTC
    std::string bytes;              // a text (UTF-8) or the data
    std::vector<std::string> keys;  // a dictionary's keys, in order, beside `items`
    std::vector<Value> items;       // array elements, or the dictionary's values

    static Value make_bool(bool b);
    static Value make_integer(std::int64_t i);
    static Value make_unsigned(std::uint64_t u);
    static Value make_real(double r);
    static Value make_string(std::string s);
    static Value make_data(std::string d);
    static Value make_date(double seconds_since_2001);
    static Value make_uid(std::uint64_t uid);
    static Value make_array();
    static Value make_dict();

    bool is(Kind k) const { return kind == k; }
    // A dictionary's value for `key` (the last one when a key repeats), or nullptr.
    const Value* find(std::string_view key) const;
    // Sets a dictionary entry, replacing the value of an existing key in its place.
    void set(std::string key, Value v);
    // Python's truth test: false, 0, 0.0, an empty text, data, array or dictionary are false.
    bool truthy() const;
};

// Trees deeper than this are refused on the way in and out: libplist's parsers, writers and
// plist_free all recurse once per level, as do the conversions here.
constexpr std::size_t kMaxDepth = 512;

// Bounds for a list from outside. Shared sub-objects of a binary list are copied out once per
// reference, as libplist does, so a few hundred bytes could ask for gigabytes: what a list may
// expand to is tied to its own size. The defaults suit files; see `peer_reply`.
struct Limits {
    std::size_t max_depth = kMaxDepth;
    std::size_t nodes_per_byte = 16;
    std::size_t payload_per_byte = 64;  // bytes of texts and data, as copied out
    std::size_t max_nodes = std::size_t{1} << 21;
    std::size_t max_payload = std::size_t{1} << 28;

    // What a binary list of `input_size` bytes may expand to.
    std::size_t nodes_allowed(std::size_t input_size) const;
    std::size_t payload_allowed(std::size_t input_size) const;

    // Daemons and phones share only equal scalars, never containers, so each object copied out
    // costs at least one byte of reference: nodes never outnumber the bytes received. Each one
    // costs a couple of hundred bytes once read, and no reply of theirs holds anywhere near
    // 65,536 of them.
    static Limits peer_reply();
};

}  // namespace qm::plist
