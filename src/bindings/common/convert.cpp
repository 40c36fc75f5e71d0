/*
 * Turns Python objects into C++ values through the interpreter's C API, mostly by raising the
 * pending Python error when a call fails. index_arg and text_arg test the type first, so that a
 * wrong one gets a message with the type's name, and then hand over to the plain converters. The
 * string views borrow memory from the str object, while text_arg and path_arg return copies.
 */
#include "bindings/common/convert.hpp"

#include <limits>
#include <string>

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
    // as_index has already produced an int, so overflow is the one case left: 2**63 sets it to 1
    // and becomes 2**63-1, and -2**63-1 sets it to -1 and becomes -2**63.
    const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    return v;
}

std::string_view utf8(py::handle text) {
    Py_ssize_t size = 0;
    // The bytes are cached inside the str, so the view needs no release but dies with the object.
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

std::optional<std::string_view> encodable_utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        // Without this the codec's error would stay set and surface at some later, unrelated C API
        // call.
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

void raise_wrong_type(py::handle obj, const char* what, const char* expected) {
    throw py::type_error(std::string(what) + " must be " + expected + ", not " + type_name(obj));
}

py::int_ index_arg(py::handle obj, const char* what) {
    if (!PyIndex_Check(obj.ptr())) raise_wrong_type(obj, what, "an integer");
    return as_index(obj);
}

std::string text_arg(py::handle obj, const char* what) {
    if (!PyUnicode_Check(obj.ptr())) raise_wrong_type(obj, what, "str");
    return std::string(utf8(obj));
}

std::filesystem::path path_arg(py::handle obj) {
    // Both converters take str, bytes and os.PathLike, and refuse a NUL inside, which the system
    // would take for the end of a shorter name.
#ifdef _WIN32
    // Windows names files in UTF-16 code units, lone surrogates included, as the interpreter's
    // own calls pass them.
    PyObject* text = nullptr;
    if (!PyUnicode_FSDecoder(obj.ptr(), &text)) throw py::error_already_set();
    // Owns the new reference, so the throw below releases it too.
    const py::object owned = py::reinterpret_steal<py::object>(text);
    wchar_t* wide = PyUnicode_AsWideCharString(text, nullptr);
    if (!wide) throw py::error_already_set();
    std::filesystem::path out(wide);
    PyMem_Free(wide);
    return out;
#else
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(obj.ptr(), &encoded)) throw py::error_already_set();
    const py::object bytes = py::reinterpret_steal<py::object>(encoded);
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
#endif
}

}  // namespace qm::py_convert
