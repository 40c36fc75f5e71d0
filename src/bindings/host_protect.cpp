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
#include "core/protect/context.hpp"
#include "core/win32/dpapi.hpp"

namespace {

// DPAPI for the current user, with the context protected along with the data.
std::string protect(std::string_view data, std::string_view context) {
    return qm::win32::dpapi::protect(qm::protect::with_context(data, context));
}
std::string unprotect(std::string_view data, std::string_view context) {
    return qm::protect::without_context(qm::win32::dpapi::unprotect(data), context);
}

template <class Op>
void define(py::module_ m, const char* name, Op op) {
    m.def(
        name,
        [op](py::object data, py::object context) {
            HeldBuffer d(data), c(context);
            return without_lock([&] { return op(d.view(), c.view()); });
        },
        py::arg("data"), py::arg("context"));
}

}  // namespace
#else
#include "core/protect/sealed.hpp"

namespace {

// AES-256-GCM under the key in key_file; the context is the associated data.
std::string protect(std::string_view data, std::string_view context, const std::string& key_file) {
    return qm::protect::seal(qm::protect::user_key(key_file), data, context);
}
std::string unprotect(std::string_view data, std::string_view context, const std::string& key_file) {
    return qm::protect::open(qm::protect::user_key(key_file), data, context);
}

template <class Op>
void define(py::module_ m, const char* name, Op op) {
    m.def(
        name,
        [op](py::object data, py::object context, std::string key_file) {
            HeldBuffer d(data), c(context);
            return without_lock([&] { return op(d.view(), c.view(), key_file); });
        },
        py::arg("data"), py::arg("context"), py::arg("key_file"));
}

}  // namespace
#endif

PYBIND11_MODULE(_protect, m) {
    m.doc() = "Protects bytes for the current user; quillmarsh.host.dataprotect is its interface.";
    qm::py_errors::register_core_translators();
    define(m, "protect", protect);
    define(m, "unprotect", unprotect);
}
