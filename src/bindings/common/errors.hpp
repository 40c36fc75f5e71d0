#pragma once
// Exception classes of the modules, raising a Python exception from C++, and the one mapping
// of the core's error kinds onto the interpreter's exceptions, which every module registers:
//
//   PlistError, PlistValueError, CryptoError      ValueError
//   ProtocolError                                  ConnectionError
//   ShortField                                     struct.error
//   AstcError                                      RuntimeError
//   TlsError: Timeout                              TimeoutError
//             System                               OSError of its error number (so the subclass
//                                                  it names: ConnectionResetError, ...)
//             Tls                                  ssl.SSLError
//   std::filesystem::filesystem_error              OSError of its error number, with the paths
//   SameFolderError                                shutil.SameFileError
//   WindowsError                                   OSError of its Windows code (`winerror`; on
//                                                  Windows the subclass the code names)
//
// The standard library's own exceptions keep pybind11's mapping (std::invalid_argument is a
// ValueError, and so on).
#include <pybind11/pybind11.h>

#include <exception>
#include <string>

namespace qm::py_errors {

namespace py = pybind11;

// A new exception class `name` of module `m`, derived from `base`, with documentation `doc`
// (may be null) and further attributes in `ns` (methods, properties). Sets it as `m.name`.
py::object make_exception(py::module_ m, const char* name, py::handle base, const char* doc, py::dict ns = py::dict());

// `f` as an entry of a class namespace that binds to the instance like a method, as an
// exception's __init__ must: make_exception(m, ..., ns) with ns["__init__"] = method(...).
py::object method(const py::cpp_function& f);

// Raises `error`, an exception instance, with its own type.
[[noreturn]] void raise_instance(py::handle error);

// Raises a new exception of class `type` with the message `text`.
[[noreturn]] void raise_text(py::handle type, const std::string& text);

// Raises a new exception of class `type` with the message `text`, caused by `cause` (as
// `raise ... from cause`).
[[noreturn]] void raise_from(py::error_already_set& cause, py::handle type, const std::string& text);

// An OSError for the system error number `err`: OSError's constructor picks the subclass the
// number names (FileNotFoundError, ConnectionResetError, ...), with the file names that are
// not None.
py::object os_error(int err, const std::string& text, py::object filename = py::none(),
                    py::object filename2 = py::none());

// Sets the interpreter's error for a core error kind listed above and returns true; returns
// false, with nothing set, for any other exception.
bool set_core_error(const std::exception_ptr& p);

// Registers the mapping above for the calling module; called once from its init.
void register_core_translators();

// Runs `step`, with the core's error kinds becoming Python exceptions at once rather than on
// the way out of the module: for a step whose failure must meet Python code on its way (a
// cleanup that chains it, an except clause in C++ that matches it).
template <typename Step>
decltype(auto) python_errors(Step&& step) {
    try {
        return step();
    } catch (const py::error_already_set&) {
        throw;
    } catch (...) {
        if (set_core_error(std::current_exception())) throw py::error_already_set();
        throw;
    }
}

}  // namespace qm::py_errors
