// quillmarsh.host._protect: the user's data protection, as quillmarsh.host.dataprotect offers it.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "bindings/common/buffer.hpp"
#include "bindings/common/errors.hpp"

namespace py = pybind11;
using qm::py_buffer::HeldBuffer;

namespace {

// Protection touches nothing of the interpreter's: the lock is let go around it.
template <class Op>
py::bytes without_lock(Op op) {
    std::string out;
    {
        py::gil_scoped_release unlocked;
        out = op();
    }
    return py::bytes(out);
}

}  // namespace

#ifdef _WIN32
#include "core/win32/dpapi.hpp"

namespace {

// DPAPI for the current user.
void define(py::module_ m, const char* name, std::string (*op)(std::string_view)) {
    m.def(
        name,
        [op](py::object data) {
            HeldBuffer d(data);
            return without_lock([&] { return op(d.view()); });
        },
        py::arg("data"));
}

void define_both(py::module_ m) {
    define(m, "protect", &qm::win32::dpapi::protect);
    define(m, "unprotect", &qm::win32::dpapi::unprotect);
}

}  // namespace
#else
#include "core/protect/sealed.hpp"

namespace {

// AES-256-GCM under the key in key_file.
std::string protect(std::string_view data, const std::string& key_file) {
    return qm::protect::seal(qm::protect::user_key(key_file), data);
}
std::string unprotect(std::string_view data, const std::string& key_file) {
    return qm::protect::open(qm::protect::user_key(key_file), data);
}

template <class Op>
void define(py::module_ m, const char* name, Op op) {
    m.def(
        name,
        [op](py::object data, std::string key_file) {
            HeldBuffer d(data);
            return without_lock([&] { return op(d.view(), key_file); });
        },
        py::arg("data"), py::arg("key_file"));
}

void define_both(py::module_ m) {
    define(m, "protect", protect);
    define(m, "unprotect", unprotect);
}

}  // namespace
#endif

PYBIND11_MODULE(_protect, m) {
    m.doc() = "Protects bytes for the current user; quillmarsh.host.dataprotect is its interface.";
    qm::py_errors::register_core_translators();
    define_both(m);
}
