#include "bindings/common/errors.hpp"

#include <string>

#include "core/common/errors.hpp"

namespace qm::py_errors {

py::object make_exception(py::module_ m, const char* name, py::handle base, const char* doc,
                          py::dict ns) {
    const std::string full = m.attr("__name__").cast<std::string>() + "." + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(full.c_str(), doc, base.ptr(), ns.ptr());
    if (!cls) throw py::error_already_set();
    auto out = py::reinterpret_steal<py::object>(cls);
    m.attr(name) = out;
    return out;
}

void register_core_translators() {
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const PlistError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const PlistValueError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const ProtocolError& e) {
            PyErr_SetString(PyExc_ConnectionError, e.what());
        }
    });
}

}  // namespace qm::py_errors
