#pragma once
// Property lists as plain values, read from either encoding through libplist and written as
// XML with sorted keys. libplist 2.2 trusts its input; `parse` bounds depth and expansion first
// so that a hostile list from a daemon, a phone or a backup ends in a PlistError instead.
#include <cstddef>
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

// Parses XML or binary (told apart by the "bplist00" header). Throws PlistError, also for a
// text or key that holds a NUL character, which libplist would cut or abort on.
Value parse(std::string_view data, const Limits& limits = {});

// XML, version 1.0, UTF-8, every dictionary's keys in sorted order. Throws PlistValueError
// for values the format cannot carry and for nesting deeper than kMaxDepth.
std::string to_xml(const Value& v);

// The parts of `parse` that stand between libplist and outside input, open to the tests and the
// fuzzer. check_xml throws PlistError for XML that libplist could build too deep a tree from,
// and for an integer, real or date whose text libplist would read as some other value; given
// `scalars`, it appends the integers and dates it read there, in the order of the text.
void check_xml(std::string_view xml, const Limits& limits, std::vector<Value>* scalars = nullptr);

// The texts of XML integers, reals and dates that libplist and Python's plistlib both read, and
// read alike, with the value they read; nothing for any other. Integers lie in -2^63 ... 2^64-1,
// dates are whole seconds. A real's value is libplist's to read.
std::optional<Value> xml_integer(std::string_view text);
std::optional<double> xml_date(std::string_view text);
bool xml_real(std::string_view text);

// libplist trees (plist_t) walked without recursion, whatever the text that built them said.
namespace tree {
// Whether a container lies more than `max_depth` containers deep (the root is depth 1).
bool deeper_than(void* root, std::size_t max_depth);
// Frees the tree, however deep.
void destroy(void* root);
}  // namespace tree

}  // namespace qm::plist
