#include "core/plist/plist.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include "core/common/bytes.hpp"
#include "core/common/errors.hpp"

namespace qm::plist {
namespace {

struct NodeFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using Node = std::unique_ptr<void, NodeFree>;

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailer = 32;

// ---------------------------------------------------------------------------------------
// Bounds for outside input, checked before libplist sees the bytes.

[[noreturn]] void fail(const char* what) { throw PlistError(what); }

// Walks a binary list the way libplist will expand it (shared objects once per reference),
// without recursion, and stops at the first bound that is crossed. The walk's work is bounded
// by the expansion it allows.
class BinaryBounds {
public:
    BinaryBounds(std::string_view data, const Limits& limits)
        : d_(data),
          max_depth_(limits.max_depth),
          max_nodes_(limits.nodes_allowed(data.size())),
          max_payload_(limits.payload_allowed(data.size())) {}

    void check() {
        if (d_.size() < kBinaryMagic.size() + 1 + 1 + kTrailer) fail("binary property list too short");
        const auto* t = at(d_.size() - kTrailer);
        offset_size_ = t[6];
        ref_size_ = t[7];
        objects_ = bytes::read_be<std::uint64_t>(t + 8);
        const auto top = bytes::read_be<std::uint64_t>(t + 16);
        table_ = bytes::read_be<std::uint64_t>(t + 24);
        const std::uint64_t end = d_.size() - kTrailer;
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8)
            fail("binary property list with a bad trailer");
        if (objects_ == 0 || top >= objects_ || table_ < kBinaryMagic.size() || table_ > end ||
            (end - table_) / offset_size_ < objects_)
            fail("binary property list with a bad offset table");

        std::vector<std::pair<std::uint64_t, std::size_t>> stack{{top, 1}};
        std::size_t nodes = 0, payload = 0;
        while (!stack.empty()) {
            const auto [index, depth] = stack.back();
            stack.pop_back();
            if (++nodes > max_nodes_) fail("property list expands to too many objects");
            std::uint64_t pos = object_offset(index);
            const unsigned marker = *at(pos);
            const unsigned high = marker >> 4, low = marker & 0x0F;
            ++pos;
            switch (high) {
                case 0x0:
                    if (marker != 0x00 && marker != 0x08 && marker != 0x09 && marker != 0x0F)
                        fail("binary property list with an unknown object");
                    break;
                case 0x1:
                case 0x2:
                    if (low > 4) fail("binary property list with an oversized number");
                    span(pos, std::uint64_t{1} << low);
                    // libplist keeps only the low 64 bits of a 16-byte integer; plistlib reads all
                    // 128, signed, and writes 2^63 ... 2^64-1 this way, with zeros above.
                    if (high == 0x1 && low == 4 && read_n(pos, 8) != 0)
                        fail("binary property list with an integer beyond 64 bits");
                    break;
                case 0x3:
                    if (marker != 0x33) fail("binary property list with an unknown object");
                    span(pos, 8);
                    break;
                case 0x4:
                case 0x5:
                case 0x6:
                case 0x7: {
                    std::uint64_t n = count(low, pos);
                    if (high == 0x6) {
                        if (n > table_) fail("binary property list with an object past its end");
                        n *= 2;
                    }
                    span(pos, n);
                    if (n > max_payload_ || (payload += n) > max_payload_)
                        fail("property list expands to too many bytes");
                    if (high == 0x5) check_ascii(pos, n);
                    if (high == 0x6) check_utf16(pos, n);
                    break;
                }
                case 0x8: span(pos, low + 1u); break;
                case 0xA:
                case 0xC:
                case 0xD: {
                    if (depth > max_depth_) fail("property list nested too deeply");
                    std::uint64_t n = count(low, pos);
                    const std::uint64_t refs = high == 0xD ? 2 * n : n;
                    if (n > end || refs > (end - pos) / ref_size_)
                        fail("binary property list with a container past its end");
                    // Each reference is one more object to come: refused before any is stacked.
                    if (refs > max_nodes_ - nodes - stack.size()) fail("property list expands to too many objects");
                    for (std::uint64_t i = 0; i < refs; ++i)
                        stack.emplace_back(read_n(pos + i * ref_size_, ref_size_), depth + 1);
                    break;
                }
                default: fail("binary property list with an unknown object");
            }
        }
    }

private:
    const unsigned char* at(std::uint64_t pos) const { return reinterpret_cast<const unsigned char*>(d_.data()) + pos; }
    // Object bytes lie between the magic and the offset table.
    void span(std::uint64_t pos, std::uint64_t n) const {
        if (pos > table_ || n > table_ - pos) fail("binary property list with an object past its end");
    }
    std::uint64_t read_n(std::uint64_t pos, unsigned width) const {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) v = (v << 8) | *at(pos + i);
        return v;
    }
    std::uint64_t object_offset(std::uint64_t index) const {
        if (index >= objects_) fail("binary property list with a bad object reference");
        const std::uint64_t off = read_n(table_ + index * offset_size_, offset_size_);
        if (off < kBinaryMagic.size() || off >= table_) fail("binary property list with a bad offset");
        return off;
    }
    // A length nibble, or 0xF and an integer object that follows with the real count.
    std::uint64_t count(unsigned low, std::uint64_t& pos) const {
        if (low != 0x0F) return low;
        span(pos, 1);
        const unsigned m = *at(pos);
        if ((m >> 4) != 0x1 || (m & 0x0F) > 3) fail("binary property list with a bad length");
        const unsigned width = 1u << (m & 0x0F);
        span(pos + 1, width);
        const std::uint64_t n = read_n(pos + 1, width);
        pos += 1 + width;
        return n;
    }
    // libplist measures an ASCII text with strlen, so a NUL would cut it short; in a key it
    // would not be seen at all.
    void check_ascii(std::uint64_t pos, std::uint64_t n) const {
        if (std::memchr(at(pos), 0, n)) fail("property list text holds a NUL character");
    }
    // A UTF-16 key holding a NUL trips an assertion inside libplist (its length and strlen
    // disagree), and a lone surrogate silently drops characters from the text.
    void check_utf16(std::uint64_t pos, std::uint64_t n) const {
        for (std::uint64_t i = 0; i < n; i += 2) {
            const auto unit = static_cast<unsigned>(read_n(pos + i, 2));
            if (unit == 0) fail("property list text holds a NUL character");
            if (unit >= 0xDC00 && unit <= 0xDFFF) fail("property list text is not valid UTF-16");
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                i += 2;
                const unsigned low = i < n ? static_cast<unsigned>(read_n(pos + i, 2)) : 0;
                if (low < 0xDC00 || low > 0xDFFF) fail("property list text is not valid UTF-16");
            }
        }
    }

    std::string_view d_;
    std::size_t max_depth_, max_nodes_, max_payload_;
    unsigned offset_size_ = 0, ref_size_ = 0;
    std::uint64_t objects_ = 0, table_ = 0;
};

// ---------------------------------------------------------------------------------------
// The texts of XML scalars. libplist reads an integer as strtoull does in base 0, a real as
// strtod does and a date field by field, and takes whatever it stops at for the value: "12abc"
// is 12, garbage is 0 or 1970, 2^64 is 2^64-1, Feb 30 is Mar 1. plistlib refuses all of those.

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_left(std::string_view t) {
    while (!t.empty() && xml_space(t.front())) t.remove_prefix(1);
    return t;
}
std::string_view trim_right(std::string_view t) {
    while (!t.empty() && xml_space(t.back())) t.remove_suffix(1);
    return t;
}

int digit_value(char c, unsigned base) {
    if (is_digit(c)) return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whole days from 1970-01-01 to a date of the proleptic Gregorian calendar (Howard Hinnant's
// days_from_civil).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(unsigned year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// XML cannot share objects, so what needs a bound is nesting, and the number of objects only
// where the ceiling for them is below what the text could hold. One pass over the markup finds
// the tags as libplist does: comments, CDATA sections and processing instructions hide what
// they hold, and a double-quoted value inside a tag may hold '>'. A '<' inside a tag or a
// declaration, which a reader could take either way, is refused rather than guessed at, and so
// is a tag left open, a closing tag that does not match, and any NUL byte (XML allows none;
// libplist would keep it in a text or cut a key at it).
class XmlBounds {
public:
    XmlBounds(std::string_view xml, const Limits& limits, std::vector<Value>* scalars)
        : x_(xml), max_depth_(limits.max_depth), max_elements_(limits.nodes_allowed(xml.size())), scalars_(scalars) {}

    void check() {
        if (x_.find('\0') != std::string_view::npos) fail("property list holds a NUL character");
        std::vector<bool> open_is_dict;
        std::size_t elements = 0;  // every object and key has one, as do <plist> and unknown ones
        for (std::size_t i = x_.find('<'); i != std::string_view::npos; i = x_.find('<', i)) {
            const std::string_view rest = x_.substr(i);
            if (starts(rest, "<!--")) {
                i = past(i + 4, "-->");
            } else if (starts(rest, "<![CDATA[")) {
                i = past(i + 9, "]]>");
            } else if (starts(rest, "<?")) {
                i = past(i + 2, "?>");
            } else if (starts(rest, "<!")) {
                i = tag_end(i + 2, true) + 1;
            } else {
                const bool closing = starts(rest, "</");
                const std::size_t name_at = i + (closing ? 2 : 1);
                const std::size_t end = tag_end(name_at, false);
                const std::string_view name =
                    x_.substr(name_at, std::min(x_.find_first_of(" \t\r\n/>", name_at), end) - name_at);
                if (!closing && ++elements > max_elements_) fail("property list holds too many objects");
                if (closing) {
                    const bool dict = name == "dict";
                    if ((dict || name == "array") && !open_is_dict.empty()) {
                        if (open_is_dict.back() != dict) fail("property list with a closing tag that does not match");
                        open_is_dict.pop_back();
                    }
                } else if (name == "integer" || name == "real" || name == "date") {
                    i = scalar(name, end);
                    continue;
                } else if (starts(name, "dict") || starts(name, "array")) {
                    // A name that merely begins like a container's counts as one: counting too
                    // many can only refuse a list, counting too few could let one through.
                    if (open_is_dict.size() >= max_depth_) fail("property list nested too deeply");
                    if (x_[end - 1] != '/') open_is_dict.push_back(starts(name, "dict"));
                }
                i = end + 1;
            }
        }
    }

private:
    static bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
    // The text of the integer, real or date whose start tag ends at `end`, checked; where to go
    // on. The text must run straight to its closing tag: no writer puts a comment or a section
    // inside a number, and a reference libplist leaves as it stands ("&#49;" is 0 to it, 1 to
    // plistlib).
    std::size_t scalar(std::string_view name, std::size_t end) {
        if (x_[end - 1] == '/') {
            check_scalar(name, {});
            return end + 1;
        }
        const std::size_t close = x_.find('<', end + 1);
        std::size_t after = close;
        if (close != std::string_view::npos && starts(x_.substr(close), "</") && starts(x_.substr(close + 2), name)) {
            after = close + 2 + name.size();
            while (after < x_.size() && xml_space(x_[after])) ++after;
        }
        if (after >= x_.size() || x_[after] != '>')
            fail("property list with an integer, real or date that is not plain text");
        check_scalar(name, x_.substr(end + 1, close - end - 1));
        return close;
    }
    void check_scalar(std::string_view name, std::string_view text) {
        if (name == "real") {
            if (!xml_real(text)) fail("property list holds a real number that cannot be decoded");
        } else if (name == "integer") {
            const std::optional<Value> v = xml_integer(text);
            if (!v) fail("property list holds an integer that cannot be decoded");
            if (scalars_) scalars_->push_back(*v);
        } else {
            const std::optional<double> seconds = xml_date(text);
            if (!seconds) fail("property list holds a date that cannot be decoded");
            if (scalars_) scalars_->push_back(Value::make_date(*seconds));
        }
    }
    // Just past the first `terminator` at or after `from`.
    std::size_t past(std::size_t from, std::string_view terminator) const {
        const std::size_t at = x_.find(terminator, from);
        if (at == std::string_view::npos) fail("property list with a comment or section left open");
        return at + terminator.size();
    }
    // The '>' that ends a tag or declaration whose contents start at `from`.
    std::size_t tag_end(std::size_t from, bool declaration) const {
        bool quoted = false;
        for (std::size_t j = from; j < x_.size(); ++j) {
            const char c = x_[j];
            if (c == '"') quoted = !quoted;
            else if (c == '<') fail("property list with a '<' inside a tag");
            else if (c == '>' && !quoted) return j;
            else if (c == '[' && declaration && !quoted) fail("property list with an internal document type subset");
        }
        fail("property list with a tag left open");
    }

    std::string_view x_;
    std::size_t max_depth_, max_elements_;
    std::vector<Value>* scalars_;
};

// The containers of a libplist tree in pre-order, without recursion; the path from the root
// to the last one given is kept.
class ContainerWalk {
public:
    explicit ContainerWalk(plist_t root) { descend(root); }

    // The next container below the root, or nullptr when there is none.
    plist_t next() {
        while (!path_.empty()) {
            Level& level = path_.back();
            plist_t child = nullptr;
            if (plist_get_node_type(level.node) == PLIST_DICT) {
                plist_dict_next_item(level.node, level.iter.get(), nullptr, &child);
            } else {
                plist_array_next_item(level.node, level.iter.get(), &child);
            }
            if (!child) {
                path_.pop_back();
            } else if (is_container(child)) {
                descend(child);
                return child;
            }
        }
        return nullptr;
    }
    // The root counts as depth 1.
    std::size_t depth() const { return path_.size(); }
    // Marks the container at `depth` on the path; true the first time.
    bool mark(std::size_t depth) { return !std::exchange(path_[depth - 1].marked, true); }
    plist_t at(std::size_t depth) const { return path_[depth - 1].node; }

private:
    struct Level {
        plist_t node;
        std::unique_ptr<void, void (*)(void*)> iter;
        bool marked = false;
    };

    static bool is_container(plist_t node) {
        const plist_type type = plist_get_node_type(node);
        return type == PLIST_ARRAY || type == PLIST_DICT;
    }
    void descend(plist_t node) {
        void* iter = nullptr;
        if (plist_get_node_type(node) == PLIST_DICT) plist_dict_new_iter(node, &iter);
        else if (plist_get_node_type(node) == PLIST_ARRAY) plist_array_new_iter(node, &iter);
        else return;  // a root that holds nothing
        path_.push_back({node, {iter, std::free}, false});
    }

    std::vector<Level> path_;
};

// Takes a subtree out of the tree and frees it. Removal from a dictionary goes by key, which is
// sound here: only a binary list can repeat a key, and libplist's binary reader, recursive
// itself, never builds a tree deep enough to come this way.
void cut_off(plist_t node) {
    plist_t parent = plist_get_parent(node);
    if (plist_get_node_type(parent) == PLIST_ARRAY) {
        plist_array_item_remove(node);
        return;
    }
    char* key = nullptr;
    plist_dict_get_item_key(node, &key);
    std::unique_ptr<char, void (*)(void*)> hold(key, std::free);
    plist_dict_remove_item(parent, key);
}

// ---------------------------------------------------------------------------------------
// libplist nodes to values.

// plist_get_date_val truncates microseconds and overflows after 2069; the node's own double
// is exact, and its binary form carries it behind the 0x33 marker.
double exact_date(plist_t node) {
    char* bin = nullptr;
    std::uint32_t len = 0;
    plist_to_bin(node, &bin, &len);
    std::unique_ptr<char, void (*)(char*)> hold(bin, plist_to_bin_free);
    const std::size_t at = kBinaryMagic.size();
    if (!bin || len < at + 9 || static_cast<unsigned char>(bin[at]) != 0x33)
        throw PlistError("could not read a date of the property list");
    const auto raw = bytes::read_be<std::uint64_t>(reinterpret_cast<unsigned char*>(bin) + at + 1);
    double seconds;
    std::memcpy(&seconds, &raw, sizeof seconds);
    return seconds;
}

// libplist has no signed integers: it keeps 64 bits and a width, 8 bytes for -2^63 ... 2^63-1
// as two's complement, 16 for 2^63 ... 2^64-1 (read from XML, or a 16-byte binary integer). Only
// a value with its top bit set needs the width told, and plist_compare_node_value, which
// compares the widths with the bits, tells it against an 8-byte node of the same bits.
bool sixteen_bytes(plist_t node, std::uint64_t bits) {
    const Node eight(plist_new_uint(bits));
    return !plist_compare_node_value(node, eight.get());
}

Value from_node(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value::make_bool(b != 0);
        }
        case PLIST_UINT: {
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            return (u >> 63) && sixteen_bytes(node, u) ? Value::make_unsigned(u)
                                                       : Value::make_integer(static_cast<std::int64_t>(u));
        }
        case PLIST_REAL: {
            double r = 0;
            plist_get_real_val(node, &r);
            return Value::make_real(r);
        }
        case PLIST_STRING: {
            std::uint64_t len = 0;
            const char* p = plist_get_string_ptr(node, &len);
            return Value::make_string(p ? std::string(p, len) : std::string());
        }
        case PLIST_DATA: {
            std::uint64_t len = 0;
            const char* p = plist_get_data_ptr(node, &len);
            return Value::make_data(p ? std::string(p, len) : std::string());
        }
        case PLIST_DATE: return Value::make_date(exact_date(node));
        case PLIST_UID: {
            std::uint64_t u = 0;
            plist_get_uid_val(node, &u);
            return Value::make_uid(u);
        }
        case PLIST_ARRAY: {
            Value out = Value::make_array();
            out.items.reserve(plist_array_get_size(node));
            // The iterator, not plist_array_get_item: in an array read from binary, that counts
            // its way from the first item each time.
            plist_array_iter it = nullptr;
            plist_array_new_iter(node, &it);
            std::unique_ptr<void, void (*)(void*)> hold_it(it, std::free);
            for (;;) {
                plist_t item = nullptr;
                plist_array_next_item(node, it, &item);
                if (!item) break;
                out.items.push_back(from_node(item));
            }
            return out;
        }
        case PLIST_DICT: {
            Value out = Value::make_dict();
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            std::unique_ptr<void, void (*)(void*)> hold_it(it, std::free);
            for (;;) {
                char* key = nullptr;
                plist_t val = nullptr;
                plist_dict_next_item(node, it, &key, &val);
                std::unique_ptr<char, void (*)(void*)> hold_key(key, std::free);
                if (!val) break;
                out.keys.emplace_back(key ? key : "");
                out.items.push_back(from_node(val));
            }
            return out;
        }
        default: throw PlistError("property list holds an object of an unknown kind");
    }
}

// ---------------------------------------------------------------------------------------
// Values to libplist nodes.

// A node read from a one-object binary list: for what libplist's constructors cannot make.
Node node_of_object(const std::string& object, const char* what) {
    std::string bin(kBinaryMagic);
    bin += object;
    bin.push_back(static_cast<char>(kBinaryMagic.size()));  // offset table: one 1-byte entry
    bin.append(6, '\0');
    bin.push_back(1);                                                           // offset width
    bin.push_back(1);                                                           // reference width
    bytes::append_be<std::uint64_t>(bin, 1);                                    // objects
    bytes::append_be<std::uint64_t>(bin, 0);                                    // top object
    bytes::append_be<std::uint64_t>(bin, kBinaryMagic.size() + object.size());  // offset table position
    plist_t node = nullptr;
    plist_from_bin(bin.data(), static_cast<std::uint32_t>(bin.size()), &node);
    if (!node) throw PlistValueError(what);
    return Node(node);
}

// libplist writes a date's year as it is, "999-12-31", and neither plistlib nor `parse` reads a
// year of other than four digits.
constexpr double kFirstXmlDate = (days_from_civil(1000, 1, 1) - days_from_civil(2001, 1, 1)) * 86400.0;
constexpr double kPastLastXmlDate = (days_from_civil(10000, 1, 1) - days_from_civil(2001, 1, 1)) * 86400.0;

// plist_new_date takes 32-bit seconds (it overflows after 2069); a binary date carries the exact
// double instead.
Node date_node(double seconds) {
    if (!(seconds >= kFirstXmlDate && seconds < kPastLastXmlDate))
        throw PlistValueError("only dates of the years 1000 to 9999 can be written to a property list");
    std::string object(1, static_cast<char>(0x33));
    std::uint64_t raw;
    std::memcpy(&raw, &seconds, sizeof raw);
    bytes::append_be(object, raw);
    return node_of_object(object, "date cannot be stored in a property list");
}

// plist_new_uint makes an 8-byte integer, which libplist writes as negative from 2^63 on; a
// 16-byte binary integer is written as the unsigned value.
Node unsigned_node(std::uint64_t u) {
    std::string object(1, static_cast<char>(0x14));
    bytes::append_be<std::uint64_t>(object, 0);
    bytes::append_be(object, u);
    return node_of_object(object, "integer cannot be stored in a property list");
}

Node to_node(const Value& v, std::size_t depth = 1) {
    switch (v.kind) {
        case Value::Kind::Bool: return Node(plist_new_bool(v.boolean ? 1 : 0));
        case Value::Kind::Integer:
            return v.above_int64 ? unsigned_node(static_cast<std::uint64_t>(v.integer))
                                 : Node(plist_new_uint(static_cast<std::uint64_t>(v.integer)));
        case Value::Kind::Real: return Node(plist_new_real(v.real));
        case Value::Kind::String:
            // libplist would cut the text at the NUL without a word.
            if (v.bytes.find('\0') != std::string::npos)
                throw PlistValueError("a property list text cannot hold a NUL character");
            return Node(plist_new_string(v.bytes.c_str()));
        case Value::Kind::Data: return Node(plist_new_data(v.bytes.data(), v.bytes.size()));
        case Value::Kind::Date: return date_node(v.real);
        case Value::Kind::Uid: return Node(plist_new_uid(static_cast<std::uint64_t>(v.integer)));
        case Value::Kind::Array: {
            if (depth > kMaxDepth) throw PlistValueError("property list nested too deeply");
            Node arr(plist_new_array());
            for (const auto& item : v.items) plist_array_append_item(arr.get(), to_node(item, depth + 1).release());
            return arr;
        }
        case Value::Kind::Dict: {
            if (depth > kMaxDepth) throw PlistValueError("property list nested too deeply");
            // libplist keeps insertion order, so sorted output means sorted insertion.
            std::vector<std::size_t> order(v.keys.size());
            std::iota(order.begin(), order.end(), std::size_t{0});
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return v.keys[a] < v.keys[b]; });
            Node dict(plist_new_dict());
            for (std::size_t i : order) {
                if (v.keys[i].find('\0') != std::string::npos)
                    throw PlistValueError("a property list key cannot hold a NUL character");
                plist_dict_set_item(dict.get(), v.keys[i].c_str(), to_node(v.items[i], depth + 1).release());
            }
            return dict;
        }
    }
    throw PlistValueError("unknown property list value");
}

}  // namespace

void check_xml(std::string_view xml, const Limits& limits, std::vector<Value>* scalars) {
    XmlBounds(xml, limits, scalars).check();
}

// Decimal with an optional sign, or hexadecimal after "0x" at the very start (plistlib's test for
// it: no sign, no space before). libplist reads a leading 0 as octal and plistlib as decimal, so
// a decimal number may not have one.
std::optional<Value> xml_integer(std::string_view text) {
    std::string_view t = trim_right(text);
    unsigned base = 10;
    bool negative = false;
    if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    } else {
        t = trim_left(t);
        if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
            negative = t[0] == '-';
            t.remove_prefix(1);
        }
        if (t.size() > 1 && t[0] == '0') return std::nullopt;
    }
    if (t.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (const char c : t) {
        const int d = digit_value(c, base);
        if (d < 0) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(d);
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
        magnitude = magnitude * base + digit;
    }
    if (!negative) return Value::make_unsigned(magnitude);
    if (magnitude > std::uint64_t{1} << 63) return std::nullopt;
    return Value::make_integer(static_cast<std::int64_t>(0 - magnitude));
}

// plistlib's pattern YYYY[-MM[-DD[Thh[:mm[:ss]]]]]Z in ASCII digits, and a date the calendar has.
// plistlib cannot make a date of a year alone or a year and month, and libplist reads those as
// 1970. Both ignore what follows the Z, but nothing writes anything there but space.
std::optional<double> xml_date(std::string_view text) {
    std::size_t at = 0;
    const auto number = [&](std::size_t digits, unsigned& out) {
        if (text.size() - at < digits) return false;
        out = 0;
        for (std::size_t k = 0; k < digits; ++k, ++at) {
            if (!is_digit(text[at])) return false;
            out = out * 10 + static_cast<unsigned>(text[at] - '0');
        }
        return true;
    };
    const auto next_is = [&](char c) {
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    };
    unsigned year, month, day, hour = 0, minute = 0, second = 0;
    if (!number(4, year) || !next_is('-') || !number(2, month) || !next_is('-') || !number(2, day)) return std::nullopt;
    if (next_is('T')) {
        if (!number(2, hour)) return std::nullopt;
        if (next_is(':')) {
            if (!number(2, minute)) return std::nullopt;
            if (next_is(':') && !number(2, second)) return std::nullopt;
        }
    }
    if (!next_is('Z') || !trim_left(text.substr(at)).empty()) return std::nullopt;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;
    const std::int64_t days = days_from_civil(year, month, day) - days_from_civil(2001, 1, 1);
    return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second);
}

// Decimal, with a fraction and an exponent or without, or inf, infinity or nan in any case, each
// with an optional sign. strtod reads hexadecimal too, and plistlib's float() underscores.
bool xml_real(std::string_view text) {
    std::string_view t = trim_right(trim_left(text));
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    const auto named = [&](std::string_view word) {
        if (t.size() != word.size()) return false;
        for (std::size_t k = 0; k < t.size(); ++k)
            if ((t[k] | 0x20) != word[k]) return false;
        return true;
    };
    if (named("inf") || named("infinity") || named("nan")) return true;
    std::size_t at = 0;
    const auto run = [&] {
        const std::size_t from = at;
        while (at < t.size() && is_digit(t[at])) ++at;
        return at - from;
    };
    std::size_t digits = run();
    if (at < t.size() && t[at] == '.') {
        ++at;
        digits += run();
    }
    if (digits == 0) return false;
    if (at < t.size() && (t[at] == 'e' || t[at] == 'E')) {
        ++at;
        if (at < t.size() && (t[at] == '+' || t[at] == '-')) ++at;
        if (run() == 0) return false;
    }
    return at == t.size();
}

namespace tree {

bool deeper_than(void* root, std::size_t max_depth) {
    ContainerWalk walk(root);
    while (walk.next())
        if (walk.depth() > max_depth) return true;
    return false;
}

// plist_free recurses once per level. Subtrees are cut off from the bottom up instead, each at
// most two cut lengths deep: a container is cut when the walk meets a container one cut length
// below it, and cuts are made in the reverse of the order they were found, the deepest first.
void destroy(void* root) {
    constexpr std::size_t kCut = 128;
    ContainerWalk walk(root);
    std::vector<plist_t> cuts;
    while (walk.next()) {
        const std::size_t depth = walk.depth();
        if (depth > kCut + 1 && (depth - 1) % kCut == 0 && walk.mark(depth - kCut))
            cuts.push_back(walk.at(depth - kCut));
    }
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) cut_off(*it);
    plist_free(root);
}

}  // namespace tree

namespace {

std::size_t allowance(std::size_t per_byte, std::size_t input, std::size_t ceiling) {
    return per_byte != 0 && input > ceiling / per_byte ? ceiling : per_byte * input;
}

}  // namespace

std::size_t Limits::nodes_allowed(std::size_t input_size) const {
    return allowance(nodes_per_byte, input_size, max_nodes);
}

std::size_t Limits::payload_allowed(std::size_t input_size) const {
    return allowance(payload_per_byte, input_size, max_payload);
}

Limits Limits::peer_reply() {
    Limits l;
    l.nodes_per_byte = 1;
    l.payload_per_byte = 8;
    l.max_nodes = std::size_t{1} << 16;
    return l;
}

Value Value::make_bool(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return v;
}
Value Value::make_integer(std::int64_t i) {
    Value v;
    v.kind = Kind::Integer;
    v.integer = i;
    return v;
}
Value Value::make_unsigned(std::uint64_t u) {
    Value v = make_integer(static_cast<std::int64_t>(u));
    v.above_int64 = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return v;
}
Value Value::make_real(double r) {
    Value v;
    v.kind = Kind::Real;
    v.real = r;
    return v;
}
Value Value::make_string(std::string s) {
    Value v;
    v.kind = Kind::String;
    v.bytes = std::move(s);
    return v;
}
Value Value::make_data(std::string d) {
    Value v;
    v.kind = Kind::Data;
    v.bytes = std::move(d);
    return v;
}
Value Value::make_date(double s) {
    Value v;
    v.kind = Kind::Date;
    v.real = s;
    return v;
}
Value Value::make_uid(std::uint64_t u) {
    Value v;
    v.kind = Kind::Uid;
    v.integer = static_cast<std::int64_t>(u);
    return v;
}
Value Value::make_array() {
    Value v;
    v.kind = Kind::Array;
    return v;
}
Value Value::make_dict() {
    Value v;
    v.kind = Kind::Dict;
    return v;
}

const Value* Value::find(std::string_view key) const {
    if (kind != Kind::Dict) return nullptr;
    for (std::size_t i = keys.size(); i-- > 0;)
        if (keys[i] == key) return &items[i];
    return nullptr;
}

void Value::set(std::string key, Value v) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) {
            items[i] = std::move(v);
            return;
        }
    }
    keys.push_back(std::move(key));
    items.push_back(std::move(v));
}

bool Value::truthy() const {
    switch (kind) {
        case Kind::Bool: return boolean;
        case Kind::Integer: return integer != 0;
        case Kind::Real: return real != 0.0;
        case Kind::String:
        case Kind::Data: return !bytes.empty();
        case Kind::Array:
        case Kind::Dict: return !items.empty();
        case Kind::Date:
        case Kind::Uid: return true;
    }
    return true;
}

Value parse(std::string_view data, const Limits& limits) {
    if (data.empty()) throw PlistError("empty data is not a property list");
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) throw PlistError("property list too large");
    const auto len = static_cast<std::uint32_t>(data.size());
    plist_t root = nullptr;  // libplist writes the result only on success
    if (data.substr(0, kBinaryMagic.size()) == kBinaryMagic) {
        BinaryBounds(data, limits).check();
        plist_from_bin(data.data(), len, &root);
    } else {
        check_xml(data, limits);
        plist_from_xml(data.data(), len, &root);
    }
    if (!root) throw PlistError("data is not a valid property list");
    if (tree::deeper_than(root, limits.max_depth)) {
        tree::destroy(root);
        throw PlistError("property list nested too deeply");
    }
    Node hold(root);
    return from_node(root);
}

std::string to_xml(const Value& v) {
    Node node = to_node(v);
    char* xml = nullptr;
    std::uint32_t len = 0;
    plist_to_xml(node.get(), &xml, &len);
    if (!xml) throw PlistValueError("could not write the property list");
    std::unique_ptr<char, void (*)(char*)> hold(xml, plist_to_xml_free);
    return std::string(xml, len);
}

}  // namespace qm::plist
