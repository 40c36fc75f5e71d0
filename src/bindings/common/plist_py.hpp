#pragma once
// Property-list values to and from the interpreter's objects: dict, list (tuples accepted on
// the way in), str, bytes, int (-2**63 to 2**64-1), float, bool, naive UTC datetime and
// plistlib.UID for the UIDs of keyed archives.
#include <pybind11/pybind11.h>

#include "core/plist/plist.hpp"

namespace qm::py_plist {

namespace py = pybind11;

// Throws ValueError for nesting deeper than plist::kMaxDepth, which a list holding itself has,
// UnicodeEncodeError (a ValueError) for a text or key that does not encode (a lone surrogate),
// OverflowError for an int beyond 64 bits.
plist::Value to_value(py::handle obj);
py::object from_value(const plist::Value& v);

// Bytes (or anything with the buffer protocol) from outside: parsed within the bounds, those
// of a file unless told otherwise.
py::object loads(py::handle data, const plist::Limits& limits = {});
// XML with sorted keys, as bytes.
py::bytes dumps(py::handle obj);

}  // namespace qm::py_plist
