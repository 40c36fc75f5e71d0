// quillmarsh.hostcalls: the Windows calls of the host's driver install. The module imports on
// every platform; off Windows its calls raise the NameError of a library that isn't there.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/module.hpp"
#include "core/win32/hostcalls.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModuleDoc =
    "Windows calls the driver install needs, made directly instead of through PowerShell.\n"
    "\n"
    "Behaviour-based antivirus treats an unsigned program that runs a hidden PowerShell with an\n"
    "encoded command and administrator rights as malware. So the installer's signature is\n"
    "verified with Windows' own WinVerifyTrust, and administrator rights are asked for with the\n"
    "ordinary prompt Windows shows for running a program as administrator (ShellExecuteExW with\n"
    "the verb \"runas\"). No script host or shell is started to do this module's own work.";

constexpr const char* kSignerOrganizationDoc =
    "The organisation (O=) of whoever signed the file, if Windows finds its Authenticode signature "
    "valid and\n    trusted; otherwise None. handle: an open handle to check through, so the file "
    "can't change underneath.";

constexpr const char* kOpenLockedDoc =
    "Open a file so nobody can change, replace or delete it until close_handle(); others may still "
    "read it (the\n    installer does).";

constexpr const char* kSystemProgramDoc =
    "The full path of one of Windows' own programs (msiexec.exe, cmd.exe), never one found on PATH.";

constexpr const char* kRunAsAdminDoc =
    "Run one of Windows' programs as administrator; Windows asks the customer first. Returns its "
    "exit code.\n    Raises Cancelled if the customer says no, TimeoutError if it runs too long.";

}  // namespace

#ifdef _WIN32

namespace {

using qm::win32::Handle;

// The translator below fetches Cancelled through this name at the moment it raises, so the class
// must stay a global of the module under exactly that name.
constexpr qm::py_module::ThisModule kThisModule("quillmarsh.hostcalls");

struct PyMemFreer {
    void operator()(wchar_t* memory) const noexcept { PyMem_Free(memory); }
};

// A text as Windows takes it: its UTF-16 code units, lone surrogates included (a Windows file name
// may hold one), as the interpreter's own Windows calls pass them. A NUL inside is the
// interpreter's ValueError, since Windows would read the text only up to it.
std::wstring windows_text(py::handle text, const char* what) {
    if (!PyUnicode_Check(text.ptr())) qm::py_convert::raise_wrong_type(text, what, "str");
    const std::unique_ptr<wchar_t, PyMemFreer> wide(PyUnicode_AsWideCharString(text.ptr(), nullptr));
    if (!wide) throw py::error_already_set();
    return std::wstring(wide.get());
}

// The way back, lone surrogates kept.
py::str python_text(const std::wstring& text) {
    PyObject* out = PyUnicode_FromWideChar(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out);
}

// A path or a text: its text form goes to Windows.
std::wstring path_text(py::handle path) { return windows_text(py::str(path), "path"); }

// None for null; OverflowError for an integer no handle can be.
Handle handle_of(py::handle handle) {
    // None and an explicit 0 end up as the same value, so signer_organization() called without a
    // handle passes 0 on.
    if (handle.is_none()) return 0;
    const unsigned long long value = PyLong_AsUnsignedLongLong(qm::py_convert::as_index(handle).ptr());
    // The conversion reports failure with an all-ones result, which is also what 2**64 - 1 gives,
    // so only the pending exception tells them apart. For -1 or 2**64 an OverflowError is pending
    // and is thrown here.
    if (PyErr_Occurred()) throw py::error_already_set();
    return static_cast<Handle>(value);
}

void register_translators() {
    qm::py_errors::register_core_translators();
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const qm::win32::Cancelled&) {
            PyErr_SetNone(kThisModule.global("Cancelled").ptr());
        } catch (const qm::win32::TimedOut& e) {
            PyErr_SetObject(PyExc_TimeoutError, python_text(e.message).ptr());
        }
    });
}

void define_calls(py::module_& m) {
    register_translators();
    m.def("_setup_signatures", [] { qm::win32::system_entry_points(); });
    m.def(
        "signer_organization",
        [](py::handle path, py::handle handle) -> py::object {
            const std::wstring text = path_text(path);
            const Handle through = handle_of(handle);
            std::optional<std::wstring> organization;
            {
                py::gil_scoped_release unlocked;
                organization = qm::win32::signer_organization(text, through);
            }
            if (!organization) return py::none();
            return python_text(*organization);
        },
        py::arg("path"), py::arg("handle") = py::none(), kSignerOrganizationDoc);
    m.def(
        "open_locked",
        [](py::handle path) {
            const std::wstring text = path_text(path);
            Handle handle = 0;
            {
                py::gil_scoped_release unlocked;
                handle = qm::win32::open_locked(text);
            }
            return py::int_(handle);
        },
        py::arg("path"), kOpenLockedDoc);
    m.def(
        "close_handle",
        [](py::handle handle) {
            const Handle closing = handle_of(handle);
            py::gil_scoped_release unlocked;
            qm::win32::close_handle(closing);
        },
        py::arg("handle"));
    m.def(
        "system_program",
        [](py::handle name) { return python_text(qm::win32::system_program(windows_text(name, "name"))); },
        py::arg("name"), kSystemProgramDoc);
    m.def(
        "run_as_admin",
        [](py::handle program, py::handle parameters, double timeout) {
            const std::wstring program_text = windows_text(program, "program");
            const std::wstring parameters_text = windows_text(parameters, "parameters");
            // Unsigned 32 bits from Windows to Python: a crash status stays a positive code.
            std::uint32_t code = 0;
            {
                py::gil_scoped_release unlocked;
                code = qm::win32::run_as_admin(program_text, parameters_text, timeout);
            }
            return py::int_(code);
        },
        py::arg("program"), py::arg("parameters"), py::arg("timeout"), kRunAsAdminDoc);
}

}  // namespace

#else

namespace {

// As the interpreter raises it for a name that is not bound.
[[noreturn]] void raise_name_error(const char* name) {
    // The keyword fills the exception's name attribute as well as its text, so "_shell" gives
    // "name '_shell' is not defined" with name set to "_shell".
    qm::py_errors::raise_instance(
        py::handle(PyExc_NameError)(py::str("name '{}' is not defined").format(name), py::arg("name") = name));
}

// The same parameters as on Windows; nothing is looked at before the NameError.
void define_calls(py::module_& m) {
    m.def("_setup_signatures", [] { raise_name_error("_wintrust"); });
    // Plain handles accept objects of any type, so no conversion can fail ahead of the NameError.
    // The number and names of the arguments are still checked, and a wrong call gets a TypeError
    // as on Windows.
    m.def(
        "signer_organization", [](py::handle, py::handle) { raise_name_error("_wintrust"); }, py::arg("path"),
        py::arg("handle") = py::none(), kSignerOrganizationDoc);
    m.def(
        "open_locked", [](py::handle) { raise_name_error("_kernel"); }, py::arg("path"), kOpenLockedDoc);
    m.def(
        "close_handle", [](py::handle) { raise_name_error("_kernel"); }, py::arg("handle"));
    m.def(
        "system_program", [](py::handle) { raise_name_error("_kernel"); }, py::arg("name"), kSystemProgramDoc);
    m.def(
        "run_as_admin", [](py::handle, py::handle, py::handle) { raise_name_error("_shell"); }, py::arg("program"),
        py::arg("parameters"), py::arg("timeout"), kRunAsAdminDoc);
}

}  // namespace

#endif

PYBIND11_MODULE(hostcalls, m) {
    // The functions' documentation texts are theirs alone, without generated signatures.
    py::options options;
    // The setting applies to functions defined while the options object lives, so it has to come
    // before define_calls().
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    m.attr("ERROR_CANCELLED") = qm::win32::kErrorCancelled;
    // Made outside the platform branches, so code that catches Cancelled can name it on every
    // platform even where nothing raises it.
    qm::py_errors::make_exception(m, "Cancelled", PyExc_Exception, nullptr);
    define_calls(m);
}
