#pragma once
// Texts from peers, which may hold any bytes: UTF-8 decoded with U+FFFD for every invalid
// sequence, so that a stray byte never fails a call.
#include <pybind11/pybind11.h>

#include <string_view>

namespace qm::py_text {

inline pybind11::str decode_replacing(std::string_view utf8) {
    PyObject* text = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
    if (!text) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::str>(text);
}

}  // namespace qm::py_text
