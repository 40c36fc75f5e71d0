/*
 * Turns the core's C++ exceptions into Python ones and raises Python exceptions from C++.
 * set_core_error rethrows a captured exception to learn its type, builds the matching Python error
 * and leaves it set in the interpreter. The translator installed by register_core_translators does
 * this as an exception leaves the module, while python_errors does it on the spot. The raising
 * functions set the error first and throw error_already_set second, because that class takes over
 * whatever error is pending when it is constructed.
 */
#include "bindings/common/errors.hpp"

#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/common/errors.hpp"

namespace qm::py_errors {

namespace {

namespace fs = std::filesystem;

// Borrowed, because the interpreter owns its built-in exception classes; stealing would drop a
// reference that was never taken.
py::object builtin(PyObject* type) { return py::reinterpret_borrow<py::object>(type); }

py::str path_text(const fs::path& p) { return py::str(py::cast(p)); }

py::object tls_error(const TlsError& e) {
    switch (e.kind) {
        case TlsError::Kind::Timeout: return builtin(PyExc_TimeoutError)(e.what());
        case TlsError::Kind::System: return os_error(e.code, e.what());
        case TlsError::Kind::Tls: break;
    }
    return py::module_::import("ssl").attr("SSLError")(e.code, e.what());
}

// The error number a file-system failure carries in the interpreter's terms; 0 for a code of
// no portable meaning.
int errno_of(const std::error_code& code) {
    // A system code with a portable equivalent maps to a generic condition, so Windows code 2
    // becomes ENOENT. One without stays in its own category, where its number would be misread as
    // an errno.
    const std::error_condition cond = code.default_error_condition();
    return cond.category() == std::generic_category() ? cond.value() : 0;
}

py::object filesystem_error(const fs::filesystem_error& e) {
    return os_error(errno_of(e.code()), e.code().message(), path_text(e.path1()),
                    e.path2().empty() ? py::none() : py::object(path_text(e.path2())));
}

py::object same_folder_error(const SameFolderError& e) {
    const py::str text =
        py::str("{!r} and {!r} are the same folder").format(path_text(e.raw_dir), path_text(e.work_dir));
    return py::module_::import("shutil").attr("SameFileError")(text);
}

// Built as the interpreter builds the error for a Windows code: OSError's constructor given
// the code as its fourth argument sets `winerror` and, on Windows, the errno and the subclass
// (FileNotFoundError for 2, PermissionError for 5 and 32).
py::object windows_error(const WindowsError& e) { return builtin(PyExc_OSError)(0, e.what(), py::none(), e.code); }

void set_text(py::handle type, const char* text) { PyErr_SetString(type.ptr(), text); }

void set_instance(py::handle error) { PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr()); }

}  // namespace

py::object make_exception(py::module_ m, const char* name, py::handle base, const char* doc, py::dict ns) {
    const std::string full = m.attr("__name__").cast<std::string>() + "." + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(full.c_str(), doc, base.ptr(), ns.ptr());
    if (!cls) throw py::error_already_set();
    auto out = py::reinterpret_steal<py::object>(cls);
    m.attr(name) = out;
    return out;
}

// A built-in function stored in a class does not bind to the instance, so it would be called
// without self; the instance-method wrapper supplies that binding.
py::object method(const py::cpp_function& f) {
    PyObject* bound = PyInstanceMethod_New(f.ptr());
    if (!bound) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(bound);
}

void raise_instance(py::handle error) {
    set_instance(error);
    throw py::error_already_set();
}

void raise_text(py::handle type, const std::string& text) {
    set_text(type, text.c_str());
    throw py::error_already_set();
}

void raise_from(py::error_already_set& cause, py::handle type, const std::string& text) {
    // This call only sets the new error with its cause attached; the throw after it is what leaves
    // the function.
    py::raise_from(cause, type.ptr(), text.c_str());
    throw py::error_already_set();
}

py::object os_error(int err, const std::string& text, py::object filename, py::object filename2) {
    const py::object os_error_type = builtin(PyExc_OSError);
    if (filename.is_none() && filename2.is_none()) return os_error_type(err, text);
    if (filename2.is_none()) return os_error_type(err, text, filename);
    // OSError takes errno, text, filename, winerror and filename2 in that order, so the None fills
    // the winerror place and keeps the second name in the fifth.
    return os_error_type(err, text, filename, py::none(), filename2);
}

bool set_core_error(const std::exception_ptr& p) {
    // Building an exception may itself fail (an import); that failure then goes on instead.
    try {
        // The first matching handler wins, so a class derived from another one listed here has to
        // stand before its base.
        std::rethrow_exception(p);
    } catch (const PlistError& e) {
        set_text(PyExc_ValueError, e.what());
    } catch (const PlistValueError& e) {
        set_text(PyExc_ValueError, e.what());
    } catch (const CryptoError& e) {
        set_text(PyExc_ValueError, e.what());
    } catch (const ProtocolError& e) {
        set_text(PyExc_ConnectionError, e.what());
    } catch (const ShortField& e) {
        set_text(py::module_::import("struct").attr("error"), e.what());
    } catch (const AstcError& e) {
        set_text(PyExc_RuntimeError, e.what());
    } catch (const TlsError& e) {
        set_instance(tls_error(e));
    } catch (const SameFolderError& e) {
        set_instance(same_folder_error(e));
    } catch (const fs::filesystem_error& e) {
        set_instance(filesystem_error(e));
    } catch (const WindowsError& e) {
        set_instance(windows_error(e));
    } catch (...) {
        return false;
    }
    return true;
}

void register_core_translators() {
    py::register_local_exception_translator([](std::exception_ptr p) {
        // Rethrowing an unmapped exception hands it to the next translator, which is how
        // pybind11's own mapping still applies.
        if (p && !set_core_error(p)) std::rethrow_exception(p);
    });
}

}  // namespace qm::py_errors
