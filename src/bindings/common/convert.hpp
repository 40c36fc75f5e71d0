#pragma once
// Arguments and values from Python in the forms the bindings take them, each failure a Python
// exception.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::py_convert {

namespace py = pybind11;

// Python's truth test of `obj`; raises what its __bool__ or __len__ raises.
bool truthy(py::handle obj);

// The name of obj's type, for messages: "bytearray", "NoneType".
std::string type_name(py::handle obj);

// operator.index(obj): an int, or TypeError for a value that is no integer.
py::int_ as_index(py::handle obj);

// An integer held within 64 bits: values beyond are the nearest end, where nothing the
// bindings count can reach anyway. TypeError for a value that is no integer.
std::int64_t saturated_int64(py::handle obj);

// The UTF-8 of `text`, a str, valid while it lives; raises the codec's error for a text that does
// not encode (a lone surrogate).
std::string_view utf8(py::handle text);

// The same, or nothing, with no error left set, for a text that does not encode: for callers
// whose answer to such a text is not the codec's error (it may carry a secret, or simply match
// nothing).
std::optional<std::string_view> encodable_utf8(py::handle text);

}  // namespace qm::py_convert
