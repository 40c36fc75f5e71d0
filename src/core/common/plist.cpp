/*
 * Turns property list bytes into Value trees and back, with libplist doing the actual parsing and
 * writing. On the way in, the leading magic decides between binary and XML, and each form gets its
 * own bounds check before libplist builds a node tree, which is then copied into Values and freed.
 * On the way out, a Value is rebuilt as nodes and written as XML. Dates take a detour through a
 * one-object binary list in both directions, because that form carries the full double. Malformed
 * input throws PlistError, while a Value that cannot be stored throws PlistValueError.
 */
#include "core/common/plist.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>

#include "core/common/bytes.hpp"
#include "core/common/errors.hpp"

namespace qm::plist {
namespace {

// plist_free releases a node with everything below it, so a Node may own only a root. A child
// handed to a container must be released from its Node first, or it would be freed twice.
struct NodeFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using Node = std::unique_ptr<void, NodeFree>;

constexpr std::string_view kBinaryMagic = "bplist00";
// The trailer closes the data: offset width at byte 6, reference width at byte 7, then three
// big-endian 64-bit numbers at 8, 16 and 24 for object count, top object and offset table
// position.
constexpr std::size_t kTrailer = 32;

// ---------------------------------------------------------------------------------------
// Bounds for outside input, checked before libplist sees the bytes.

// Walks a binary list the way libplist will expand it (shared objects once per reference),
// without recursion, and stops at the first bound that is crossed.
class BinaryBounds {
public:
    BinaryBounds(std::string_view data, const Limits& limits) : d_(data), lim_(limits) {}

    // Must succeed before plist_from_bin gets the data. The walk keeps its own stack and visits an
    // object again for each reference to it: an array listing one string three times costs four
    // nodes and three times the string's bytes.
    void check() {
        // The least possible is 8 bytes of magic, one object byte, one offset entry and the
        // 32-byte trailer, 42 in all. Below that, the subtraction of the trailer size could wrap.
        if (d_.size() < kBinaryMagic.size() + 1 + 1 + kTrailer)
            fail("binary property list too short");
        const auto* t = at(d_.size() - kTrailer);
        offset_size_ = t[6];
        ref_size_ = t[7];
        objects_ = bytes::read_be<std::uint64_t>(t + 8);
        const auto top = bytes::read_be<std::uint64_t>(t + 16);
        table_ = bytes::read_be<std::uint64_t>(t + 24);
        const std::uint64_t end = d_.size() - kTrailer;
        // Widths stop at 8 because read_n gathers the bytes in a 64-bit value; a zero width would
        // also divide by zero further down.
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8)
            fail("binary property list with a bad trailer");
        // The order matters: table_ is known not to exceed end before it is subtracted. Dividing
        // the room by the entry width, instead of multiplying the object count, avoids an overflow
        // with a huge count. Afterwards each index below objects_ has its entry inside the data.
        if (objects_ == 0 || top >= objects_ || table_ < kBinaryMagic.size() || table_ > end ||
            (end - table_) / offset_size_ < objects_)
            fail("binary property list with a bad offset table");

        std::vector<std::pair<std::uint64_t, std::size_t>> stack{{top, 1}};
        std::size_t nodes = 0, payload = 0;
        while (!stack.empty()) {
            const auto [index, depth] = stack.back();
            stack.pop_back();
            // A container that refers to itself comes back one level deeper on each visit, so a
            // cycle ends here or at the node bound instead of looping for good.
            if (depth > lim_.max_depth) fail("property list nested too deeply");
            if (++nodes > lim_.max_nodes) fail("property list expands to too many objects");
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
                    // The low nibble is a power of two: 0 means 1 byte, 3 means 8 and 4 means 16,
                    // the widest accepted.
                    if (low > 4) fail("binary property list with an oversized number");
                    span(pos, std::uint64_t{1} << low);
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
                    // This kind counts 16-bit units, so a length of 5 covers 10 bytes.
                    if (high == 0x6) n *= 2;
                    span(pos, n);
                    // The length is compared alone first, so that an outsized one is refused
                    // before it is added to the running total.
                    if (n > lim_.max_payload || (payload += n) > lim_.max_payload)
                        fail("property list expands to too many bytes");
                    break;
                }
                case 0x8:
                    // Here the nibble is the byte count less one: 0x80 has one byte, 0x83 has
                    // four.
                    span(pos, low + 1u);
                    break;
                case 0xA:
                case 0xC:
                case 0xD: {
                    std::uint64_t n = count(low, pos);
                    // A dictionary stores its key references and then as many value references, so
                    // 3 entries mean 6 references.
                    const std::uint64_t refs = high == 0xD ? 2 * n : n;
                    // The test of n comes first because doubling a huge count may have wrapped
                    // refs to something small. pos cannot lie beyond end here, since the object's
                    // marker and count were already checked against the offset table.
                    if (n > end || refs > (end - pos) / ref_size_)
                        fail("binary property list with a container past its end");
                    // References are pushed unchecked; object_offset tests each index when it is
                    // popped.
                    for (std::uint64_t i = 0; i < refs; ++i)
                        stack.emplace_back(read_n(pos + i * ref_size_, ref_size_), depth + 1);
                    // Each pending entry will count as a node later, so a stack above the bound
                    // already means failure. Stopping now keeps the stack from growing further.
                    if (stack.size() > lim_.max_nodes)
                        fail("property list expands to too many objects");
                    break;
                }
                default:
                    fail("binary property list with an unknown object");
            }
        }
    }

private:
    [[noreturn]] static void fail(const char* what) { throw PlistError(what); }

    // Does no range check of its own: callers must have established that the position lies inside
    // the data.
    const unsigned char* at(std::uint64_t pos) const {
        return reinterpret_cast<const unsigned char*>(d_.data()) + pos;
    }
    // Object bytes lie between the magic and the offset table.
    void span(std::uint64_t pos, std::uint64_t n) const {
        // Written as a subtraction, after pos is known to be within table_, because pos + n could
        // overflow.
        if (pos > table_ || n > table_ - pos) fail("binary property list with an object past its end");
    }
    // Big-endian: with width 2, the bytes 01 02 give 258.
    std::uint64_t read_n(std::uint64_t pos, unsigned width) const {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) v = (v << 8) | *at(pos + i);
        return v;
    }
    std::uint64_t object_offset(std::uint64_t index) const {
        if (index >= objects_) fail("binary property list with a bad object reference");
        const std::uint64_t off = read_n(table_ + index * offset_size_, offset_size_);
        // An offset equal to table_ is refused too, since an object needs at least its marker byte
        // before the table. That is what lets check() read the marker directly.
        if (off < kBinaryMagic.size() || off >= table_) fail("binary property list with a bad offset");
        return off;
    }
    // A length nibble, or 0xF and an integer object that follows with the real count.
    std::uint64_t count(unsigned low, std::uint64_t& pos) const {
        // Moves pos past whatever it reads, so the caller finds the contents there. For the bytes
        // 5F 10 14, low is 15, the next marker announces one byte, the count is 20 and pos
        // advances by 2. For 53, the count is 3 and pos stays.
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

    std::string_view d_;
    // A reference, so the limits must outlive this object.
    const Limits& lim_;
    // These stay zero until check() has read and validated the trailer; object_offset and span
    // rely on them.
    unsigned offset_size_ = 0, ref_size_ = 0;
    std::uint64_t objects_ = 0, table_ = 0;
};

// XML cannot share objects, so only nesting needs a bound: libplist's parser recurses.
void check_xml_depth(std::string_view xml, const Limits& limits) {
    // Counts the containers open at the current tag. This is a scan over the text for '<', not a
    // parse: whether the XML is well formed is left to libplist.
    std::size_t depth = 0;
    for (std::size_t i = xml.find('<'); i != std::string_view::npos; i = xml.find('<', i + 1)) {
        const std::string_view rest = xml.substr(i + 1);
        const bool closing = !rest.empty() && rest[0] == '/';
        const std::string_view name = rest.substr(closing ? 1 : 0);
        // A prefix match, which also takes tags with attributes and the self-closing form.
        const bool container = name.rfind("dict", 0) == 0 || name.rfind("array", 0) == 0;
        if (!container) continue;
        const std::size_t gt = xml.find('>', i);
        if (gt == std::string_view::npos) break;
        // A closing tag without an opening one leaves the depth at zero instead of wrapping it. A
        // self-closing container holds nothing and does not count: <array><array/><dict> reaches
        // depth 2, not 3.
        if (closing) {
            if (depth > 0) --depth;
        } else if (xml[gt - 1] != '/' && ++depth > limits.max_depth) {
            throw PlistError("property list nested too deeply");
        }
    }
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
    // Serialized alone, the node is the first object right behind the magic: its marker at byte 8
    // and the double in bytes 9 to 16, so at least 17 bytes are needed.
    if (!bin || len < at + 9 || static_cast<unsigned char>(bin[at]) != 0x33)
        throw PlistError("could not read a date of the property list");
    const auto raw = bytes::read_be<std::uint64_t>(reinterpret_cast<unsigned char*>(bin) + at + 1);
    double seconds;
    std::memcpy(&seconds, &raw, sizeof seconds);
    return seconds;
}

// Copies a node and all below it; the nodes stay the caller's. It recurses once per nesting level,
// so it depends on the depth checks that parse runs beforehand.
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
            // libplist has no signed integers: its unsigned value is the two's complement.
            return Value::make_integer(static_cast<std::int64_t>(u));
        }
        case PLIST_REAL: {
            double r = 0;
            plist_get_real_val(node, &r);
            return Value::make_real(r);
        }
        case PLIST_STRING: {
            std::uint64_t len = 0;
            const char* p = plist_get_string_ptr(node, &len);
            // Built with the explicit length, so bytes after an embedded NUL are kept.
            return Value::make_string(p ? std::string(p, len) : std::string());
        }
        case PLIST_DATA: {
            std::uint64_t len = 0;
            const char* p = plist_get_data_ptr(node, &len);
            return Value::make_data(p ? std::string(p, len) : std::string());
        }
        case PLIST_DATE:
            return Value::make_date(exact_date(node));
        case PLIST_UID: {
            std::uint64_t u = 0;
            plist_get_uid_val(node, &u);
            return Value::make_uid(u);
        }
        case PLIST_ARRAY: {
            Value out = Value::make_array();
            const std::uint32_t n = plist_array_get_size(node);
            out.items.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i) out.items.push_back(from_node(plist_array_get_item(node, i)));
            return out;
        }
        case PLIST_DICT: {
            Value out = Value::make_dict();
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            // libplist allocates the iterator, and each key below, with malloc and leaves freeing
            // them to the caller. The holders also do so when from_node throws halfway through.
            std::unique_ptr<void, void (*)(void*)> hold_it(it, std::free);
            for (;;) {
                char* key = nullptr;
                plist_t val = nullptr;
                plist_dict_next_item(node, it, &key, &val);
                std::unique_ptr<char, void (*)(void*)> hold_key(key, std::free);
                // A null value marks the end of the dictionary.
                if (!val) break;
                // keys and items run in parallel: the key at an index belongs to the item at the
                // same index, so both grow together.
                out.keys.emplace_back(key ? key : "");
                out.items.push_back(from_node(val));
            }
            return out;
        }
        default:
            throw PlistError("property list holds an object of an unknown kind");
    }
}

// ---------------------------------------------------------------------------------------
// Values to libplist nodes.

// plist_new_date takes 32-bit seconds (it overflows after 2069); a one-object binary list
// carries the exact double instead.
Node date_node(double seconds) {
    // Builds a complete 50-byte list: magic in bytes 0 to 7, marker at 8, double in 9 to 16, the
    // single offset entry at 17 and the trailer from 18.
    std::string bin(kBinaryMagic);
    bin.push_back(static_cast<char>(0x33));
    std::uint64_t raw;
    std::memcpy(&raw, &seconds, sizeof raw);
    bytes::append_be(bin, raw);
    bin.push_back(static_cast<char>(kBinaryMagic.size()));  // offset table: one 1-byte entry
    // The trailer starts here: 6 filler bytes, two widths and three 8-byte numbers make up its 32
    // bytes.
    bin.append(6, '\0');
    bin.push_back(1);  // offset width
    bin.push_back(1);  // reference width
    bytes::append_be<std::uint64_t>(bin, 1);                       // objects
    bytes::append_be<std::uint64_t>(bin, 0);                       // top object
    bytes::append_be<std::uint64_t>(bin, kBinaryMagic.size() + 9);  // offset table position
    plist_t node = nullptr;
    plist_from_bin(bin.data(), static_cast<std::uint32_t>(bin.size()), &node);
    if (!node) throw PlistValueError("date cannot be stored in a property list");
    return Node(node);
}

// Returns a tree the caller owns. If a nested value throws, the containers built so far are freed
// by their Nodes on the way out.
Node to_node(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Bool:
            return Node(plist_new_bool(v.boolean ? 1 : 0));
        case Value::Kind::Integer:
            // The cast keeps the bit pattern, so -1 goes in as the largest 64-bit value and
            // from_node turns it back into -1.
            return Node(plist_new_uint(static_cast<std::uint64_t>(v.integer)));
        case Value::Kind::Real:
            return Node(plist_new_real(v.real));
        case Value::Kind::String:
            // libplist would cut the text at the NUL without a word.
            if (v.bytes.find('\0') != std::string::npos)
                throw PlistValueError("a property list text cannot hold a NUL character");
            return Node(plist_new_string(v.bytes.c_str()));
        case Value::Kind::Data:
            return Node(plist_new_data(v.bytes.data(), v.bytes.size()));
        case Value::Kind::Date:
            return date_node(v.real);
        case Value::Kind::Uid:
            return Node(plist_new_uid(static_cast<std::uint64_t>(v.integer)));
        case Value::Kind::Array: {
            Node arr(plist_new_array());
            // The array takes ownership of the item, hence the release().
            for (const auto& item : v.items) plist_array_append_item(arr.get(), to_node(item).release());
            return arr;
        }
        case Value::Kind::Dict: {
            // libplist keeps insertion order, so sorted output means sorted insertion.
            std::vector<std::size_t> order(v.keys.size());
            std::iota(order.begin(), order.end(), std::size_t{0});
            // Sorts indices instead of keys, so each key still finds its item. Being stable, it
            // leaves equal keys in their original order: the later one is set last and replaces
            // the earlier, in agreement with Value::find.
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return v.keys[a] < v.keys[b]; });
            Node dict(plist_new_dict());
            for (std::size_t i : order) {
                if (v.keys[i].find('\0') != std::string::npos)
                    throw PlistValueError("a property list key cannot hold a NUL character");
                plist_dict_set_item(dict.get(), v.keys[i].c_str(), to_node(v.items[i]).release());
            }
            return dict;
        }
    }
    throw PlistValueError("unknown property list value");
}

}  // namespace

// Each factory sets the kind and the one field that goes with it. Some kinds share a field: text
// and data use bytes, reals and dates use real, integers and UIDs use integer, so kind must be
// looked at before a field is read.
Value Value::make_bool(bool b) { Value v; v.kind = Kind::Bool; v.boolean = b; return v; }
Value Value::make_integer(std::int64_t i) { Value v; v.kind = Kind::Integer; v.integer = i; return v; }
Value Value::make_real(double r) { Value v; v.kind = Kind::Real; v.real = r; return v; }
Value Value::make_string(std::string s) { Value v; v.kind = Kind::String; v.bytes = std::move(s); return v; }
Value Value::make_data(std::string d) { Value v; v.kind = Kind::Data; v.bytes = std::move(d); return v; }
Value Value::make_date(double s) { Value v; v.kind = Kind::Date; v.real = s; return v; }
// A UID above the signed range is stored as a negative integer; to_node casts it back to the same
// unsigned value.
Value Value::make_uid(std::uint64_t u) {
    Value v; v.kind = Kind::Uid; v.integer = static_cast<std::int64_t>(u); return v;
}
Value Value::make_array() { Value v; v.kind = Kind::Array; return v; }
Value Value::make_dict() { Value v; v.kind = Kind::Dict; return v; }

// Searches from the back, so the last of several equal keys wins. The pointer leads into items and
// may dangle once set() adds an entry; for anything but a dictionary the result is null.
const Value* Value::find(std::string_view key) const {
    if (kind != Kind::Dict) return nullptr;
    for (std::size_t i = keys.size(); i-- > 0;)
        if (keys[i] == key) return &items[i];
    return nullptr;
}

// An existing key keeps its position and only its item changes; a new one goes to the end of both
// vectors. kind is not consulted, so the caller must know this is a dictionary.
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

// Zero and empty values are false, but dates and UIDs are true even when their number is 0.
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
    // libplist takes a 32-bit length; without this test the cast below would silently shorten the
    // data.
    if (data.size() > std::numeric_limits<std::uint32_t>::max())
        throw PlistError("property list too large");
    const auto len = static_cast<std::uint32_t>(data.size());
    plist_t root = nullptr;  // libplist writes the result only on success
    // Anything without the full 8-byte magic is treated as XML.
    if (data.substr(0, kBinaryMagic.size()) == kBinaryMagic) {
        BinaryBounds(data, limits).check();
        plist_from_bin(data.data(), len, &root);
    } else {
        check_xml_depth(data, limits);
        plist_from_xml(data.data(), len, &root);
    }
    if (!root) throw PlistError("data is not a valid property list");
    // Owns the tree while it is copied, so it is freed even if from_node throws.
    Node hold(root);
    return from_node(root);
}

std::string to_xml(const Value& v) {
    Node node = to_node(v);
    char* xml = nullptr;
    std::uint32_t len = 0;
    plist_to_xml(node.get(), &xml, &len);
    if (!xml) throw PlistValueError("could not write the property list");
    // The text is libplist's own buffer: it is copied into the result and then released by this
    // holder.
    std::unique_ptr<char, void (*)(char*)> hold(xml, plist_to_xml_free);
    return std::string(xml, len);
}

}  // namespace qm::plist
