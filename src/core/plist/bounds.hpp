#pragma once
// The passes of `parse` that stand between libplist and outside input, run before libplist
// sees the bytes, and open to the tests and the fuzzer. libplist 2.2 follows a binary list's
// offsets, lengths and references as they stand, copies a shared object out once per reference
// and recurses once per level; each pass throws PlistError at the first bound of `limits` that
// a list crosses, and for what libplist would misread.
#include <string_view>
#include <vector>

#include "core/plist/value.hpp"

namespace qm::plist {

// A binary list begins with this; `parse` reads anything else as XML.
inline constexpr std::string_view kBinaryMagic = "bplist00";

// Walks a binary list the way libplist will expand it, without recursion: every offset and
// length within the bytes, nesting, objects and payload within `limits`, texts that libplist
// would neither cut at a NUL nor garble.
void check_binary(std::string_view data, const Limits& limits);

// Throws for XML that libplist could build too deep a tree from, and for an integer, real or
// date whose text libplist would read as some other value; given `scalars`, it appends the
// integers and dates it read there, in the order of the text.
void check_xml(std::string_view xml, const Limits& limits, std::vector<Value>* scalars = nullptr);

}  // namespace qm::plist
