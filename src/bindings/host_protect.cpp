// quillmarsh.host._protect: the user's data protection, as quillmarsh.host.dataprotect offers it.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "bindings/common/arguments.hpp"
#include "bindings/common/buffer.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/exit_gate.hpp"

namespace py = pybind11;
using qm::py_buffer::HeldBuffer;

namespace {

// Protection touches nothing of the interpreter's: the lock is let go around it, and the exit
// waits for it.
template <class Op>
py::bytes without_lock(Op op) {
    return py::bytes(qm::py_exit::without_lock(op));
}

}  // namespace

#ifdef _WIN32
#include "core/win32/dpapi.hpp"

namespace {

// DPAPI for the current user.
void define(py::module_ m, const char* name, std::string (*op)(std::string_view), const char* doc) {
    qm::py_arguments::def(
        m, name, {"data"},
        [op](const py::object& data) {
            const HeldBuffer d(data);
            return without_lock([&] { return op(d.view()); });
        },
        doc);
}

void define_both(py::module_ m) {
    define(
        m, "protect", [](std::string_view data) { return qm::win32::dpapi::protect(data); },
        "protect(data)\n\nThe data protected for the current user.");
    define(
        m, "unprotect", [](std::string_view data) { return qm::win32::dpapi::unprotect(data); },
        "unprotect(data)\n\nThe data again; OSError for bytes that do not unprotect.");
}

}  // namespace
#else
#include <filesystem>

#include "bindings/common/convert.hpp"
#include "core/protect/sealed.hpp"

namespace {

// AES-256-GCM under the key in key_file.
std::string protect(std::string_view data, const std::filesystem::path& key_file) {
    return qm::protect::seal(qm::protect::user_key(key_file), data);
}
std::string unprotect(std::string_view data, const std::filesystem::path& key_file) {
    return qm::protect::open(qm::protect::user_key(key_file), data);
}

template <class Op>
void define(py::module_ m, const char* name, Op op, const char* doc) {
    qm::py_arguments::def(
        m, name, {"data", "key_file"},
        [op](const py::object& data, const py::object& key_file) {
            const HeldBuffer d(data);
            const std::filesystem::path file = qm::py_convert::path_arg(key_file);
            return without_lock([&] { return op(d.view(), file); });
        },
        doc);
}

void define_both(py::module_ m) {
    define(m, "protect", protect,
           "protect(data, key_file)\n\nThe data sealed under the key in key_file, which is made when missing.");
    define(m, "unprotect", unprotect,
           "unprotect(data, key_file)\n\nThe data again; ValueError for bytes that are changed, cut short or\n"
           "sealed under another key.");
}

}  // namespace
#endif

PYBIND11_MODULE(_protect, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Protects bytes for the current user; quillmarsh.host.dataprotect is its interface.";
    qm::py_errors::register_core_translators();
    // Off Windows the protection is OpenSSL's, which must be over before the interpreter ends.
    qm::py_exit::close_gate_at_exit();
    define_both(m);
}
