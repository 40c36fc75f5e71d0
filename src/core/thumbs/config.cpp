/*
 * Parses a thumbnail configuration as a property list and hands back the entries of its format
 * array, unexamined. A wrong type at either level raises an error that names the type found.
 */
#include "core/thumbs/config.hpp"

#include <stdexcept>
#include <string>

namespace qm::thumbs {
namespace {

using Kind = plist::Value::Kind;

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::Bool: return "a boolean";
        case Kind::Integer: return "an integer";
        case Kind::Real: return "a real number";
        case Kind::String: return "a string";
        case Kind::Data: return "data";
        case Kind::Date: return "a date";
        case Kind::Uid: return "a UID";
        case Kind::Array: return "an array";
        case Kind::Dict: break;
    }
    // Dict leaves the switch to end up here, which also gives the function a return value on every
    // path.
    return "a dictionary";
}

}  // namespace

std::vector<plist::Value> configured_formats(std::string_view config) {
    plist::Value top = plist::parse(config);
    if (!top.is(Kind::Dict))
        throw std::invalid_argument(std::string("The thumbnail configuration's top level is ") + kind_name(top.kind) +
                                    ", not a dictionary.");
    const plist::Value* formats = top.find(kFormatsKey);
    // A configuration without the key is valid and means no formats; a key with the wrong type is
    // an error.
    if (!formats) return {};
    if (!formats->is(Kind::Array))
        throw std::invalid_argument(std::string("The thumbnail configuration's ") + kFormatsKey + " is " +
                                    kind_name(formats->kind) + ", not an array.");
    // Copies the entries, because formats points into top, which is destroyed on return.
    return formats->items;
}

}  // namespace qm::thumbs
