#pragma once
// Exception classes of the modules, and the mapping of the core's error kinds onto the
// interpreter's exceptions.
#include <pybind11/pybind11.h>

namespace qm::py_errors {

namespace py = pybind11;

// A new exception class `name` of module `m`, derived from `base`, with documentation `doc`
// (may be null) and further attributes in `ns` (methods, properties).
py::object make_exception(py::module_ m, const char* name, py::handle base, const char* doc,
                          py::dict ns = py::dict());

// Core errors: PlistError and PlistValueError become ValueError, ProtocolError becomes
// ConnectionError, std::filesystem::filesystem_error the interpreter's OSError of its error
// number (FileNotFoundError, ...) with its paths. Registered for the calling module only.
void register_core_translators();

}  // namespace qm::py_errors
