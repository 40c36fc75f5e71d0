#pragma once
// Arguments and values from Python in the forms the bindings take them, each failure a Python
// exception.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <filesystem>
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

// A caller's text argument as UTF-8: TypeError naming `what` and the argument's type (never its
// value, which may be a secret) for anything but a str, the codec's error (UnicodeEncodeError,
// a ValueError) for a text that does not encode.
std::string text_arg(py::handle obj, const char* what);

// A caller's path argument (str, bytes or os.PathLike) as the file system takes it: TypeError
// naming its type for anything else, ValueError for a NUL inside, the codec's error for a text
// the file system cannot name.
std::filesystem::path path_arg(py::handle obj);

// TypeError "`what` must be `expected`, not <type of obj>": names types, never values.
[[noreturn]] void raise_wrong_type(py::handle obj, const char* what, const char* expected);

// operator.index(obj) for a caller's argument: TypeError naming `what` and the type for a value
// that is no integer.
py::int_ index_arg(py::handle obj, const char* what);

// A caller's argument through pybind11's own caster for T, so that it takes exactly what a T
// parameter would; for anything else TypeError "`what` must be `expected`, not <type>", where
// pybind11's own would repeat every argument's repr (a whole table's bytes, say).
template <class T>
T typed_arg(py::handle obj, const char* what, const char* expected) {
    py::detail::make_caster<T> caster;
    if (!caster.load(obj, true)) raise_wrong_type(obj, what, expected);
    return py::detail::cast_op<T>(std::move(caster));
}

}  // namespace qm::py_convert
