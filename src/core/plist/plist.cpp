#include "core/plist/plist.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "core/common/bytes.hpp"
#include "core/common/errors.hpp"
#include "core/plist/bounds.hpp"
#include "core/plist/tree.hpp"
#include "core/plist/xml_scalars.hpp"

namespace qm::plist {
namespace {

struct NodeFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using Node = std::unique_ptr<void, NodeFree>;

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

// plist_new_date takes 32-bit seconds (it overflows after 2069); a binary date carries the exact
// double instead.
Node date_node(double seconds) {
    if (!xml_date_writable(seconds))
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

Value parse(std::string_view data, const Limits& limits) {
    if (data.empty()) throw PlistError("empty data is not a property list");
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) throw PlistError("property list too large");
    const auto len = static_cast<std::uint32_t>(data.size());
    plist_t root = nullptr;  // libplist writes the result only on success
    if (data.substr(0, kBinaryMagic.size()) == kBinaryMagic) {
        check_binary(data, limits);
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
