/*
 * Wraps interpreter calls that signal failure by a negative result or a null pointer, and turns
 * each such signal into a C++ exception carrying the Python error already set.
 */
#include "bindings/common/convert.hpp"

#include <limits>

namespace qm::py_convert {

bool truthy(py::handle obj) {
    const int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

std::string type_name(py::handle obj) { return py::str(py::type::of(obj).attr("__name__")).cast<std::string>(); }

py::int_ as_index(py::handle obj) {
    PyObject* i = PyNumber_Index(obj.ptr());
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(i);
}

std::int64_t saturated_int64(py::handle obj) {
    const py::int_ i = as_index(obj);
    int overflow = 0;
    // Overflow is reported through the flag with no Python error set: 2**70 sets it to 1 and ends
    // as the largest int64, -2**70 sets it to -1 and ends as the smallest.
    const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    return v;
}

std::string_view utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

std::optional<std::string_view> encodable_utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        // Left set, the error would surface in some later, unrelated interpreter call.
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

}  // namespace qm::py_convert
