#pragma once
// Property lists as plain values, read from either encoding through libplist and written as
// XML with sorted keys. libplist 2.2 trusts its input; `parse` bounds depth and expansion first
// so that a hostile list from a daemon, a phone or a backup ends in a PlistError instead.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::plist {

struct Value {
    enum class Kind { Bool, Integer, Real, String, Data, Date, Uid, Array, Dict };

    Kind kind = Kind::Dict;
    bool boolean = false;
    std::int64_t integer = 0;  // also the UID's value
    double real = 0.0;         // also a date: seconds since 2001-01-01 00:00:00 UTC
    std::string bytes;         // a text (UTF-8) or the data
    std::vector<std::string> keys;  // a dictionary's keys, in order, beside `items`
    std::vector<Value> items;       // array elements, or the dictionary's values

    static Value make_bool(bool b);
    static Value make_integer(std::int64_t i);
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

struct Limits {
    std::size_t max_depth = 512;
    // Nodes and payload bytes once shared sub-objects of a binary list are copied out, as
    // libplist does: a few hundred bytes could otherwise ask for gigabytes.
    std::size_t max_nodes = 1u << 21;
    std::size_t max_payload = std::size_t{1} << 28;
};

// Parses XML or binary (told apart by the "bplist00" header). Throws PlistError.
Value parse(std::string_view data, const Limits& limits = {});

// XML, version 1.0, UTF-8, every dictionary's keys in sorted order. Throws PlistValueError
// for values the format cannot carry.
std::string to_xml(const Value& v);

}  // namespace qm::plist
