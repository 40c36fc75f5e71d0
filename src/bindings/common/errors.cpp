#include "bindings/common/errors.hpp"

#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <string>
#include <system_error>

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
        } catch (const std::filesystem::filesystem_error& e) {
            const std::error_condition cond = e.code().default_error_condition();
            const int err = cond.category() == std::generic_category() ? cond.value() : 0;
            const py::str first = py::str(py::cast(e.path1()));
            const py::tuple args = e.path2().empty() ? py::make_tuple(err, e.code().message(), first)
                                                     : py::make_tuple(err, e.code().message(), first, py::none(),
                                                                      py::str(py::cast(e.path2())));
            PyErr_SetObject(PyExc_OSError, args.ptr());
        }
    });
}

}  // namespace qm::py_errors
