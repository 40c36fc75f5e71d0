#pragma once
// Property lists as plain values, read from either encoding through libplist and written as
// XML with sorted keys. libplist 2.2 trusts its input; `parse` bounds depth and expansion first
// (bounds.hpp) so that a hostile list from a daemon, a phone or a backup ends in a PlistError
// instead. What the other modules need is here: Value and Limits come with this header.
#include <string>
#include <string_view>

#include "core/plist/value.hpp"

namespace qm::plist {

// Parses XML or binary (told apart by the "bplist00" header). Throws PlistError, also for a
// text or key that holds a NUL character, which libplist would cut or abort on.
Value parse(std::string_view data, const Limits& limits = {});

// XML, version 1.0, UTF-8, every dictionary's keys in sorted order. Throws PlistValueError
// for values the format cannot carry and for nesting deeper than kMaxDepth.
std::string to_xml(const Value& v);

}  // namespace qm::plist
