/*
 * Builds and queries plain property-list values, and works out how far an input of a given size
 * may expand. Each factory starts from a default Value, whose kind is Dict, and sets the kind with
 * the field that kind uses. A dictionary is two parallel vectors: an index in `keys` also names
 * its value in `items`.
 */
#include "core/plist/value.hpp"

#include <limits>
#include <utility>

namespace qm::plist {
namespace {

// Divides instead of multiplying first, so the product cannot overflow: with 16 per byte and a
// ceiling of 2^21, an input of 1,000 bytes gets 16,000 and one above 131,072 bytes gets the
// ceiling. A rate of zero skips the division and allows nothing.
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

// Depth and the payload ceiling keep their defaults; a reply of 1,000 bytes may expand to 1,000
// nodes and 8,000 payload bytes.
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
    // The bits are kept and the sign is lost: 2^64-1 is stored as -1 with `above_int64` set, so a
    // reader must check the flag before using `integer`.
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

// The pointer leads into `items`, so a later `set` that appends can invalidate it.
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
    // Both vectors grow together, which keeps their indexes matched.
    keys.push_back(std::move(key));
    items.push_back(std::move(v));
}

// A NaN is true because it differs from 0.0, and a date or UID is true even when its number is
// zero.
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

}  // namespace qm::plist
