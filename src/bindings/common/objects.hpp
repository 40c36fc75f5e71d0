#pragma once
// References that the interpreter's C API hands out.
#include <pybind11/pybind11.h>

namespace qm::py_objects {

// The new reference a C API call returned, owned from here on; the call's error raised when it
// returned none.
inline pybind11::object steal(PyObject* p) {
    if (!p) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(p);
}

}  // namespace qm::py_objects
