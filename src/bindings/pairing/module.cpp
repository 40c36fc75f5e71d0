// quillmarsh.ios.pairing: this computer's own pairing with a phone (certificates, the record
// store, the Trust request and the askings in the background).
#include <pybind11/pybind11.h>

#include "bindings/common/errors.hpp"
#include "bindings/common/exit_gate.hpp"
#include "bindings/common/module.hpp"
#include "bindings/pairing/register.hpp"

namespace py = pybind11;

namespace qm::py_pairing {

namespace {
// Gives the other parts of the pairing module their shared helpers and assembles the module
// itself. global looks names up in this module, so the attributes set at import are how the
// certificate, store, Trust and background parts reach their collaborators and shared state.
constexpr py_module::ThisModule kThisModule("quillmarsh.ios.pairing");
}

py::object global(const char* name) { return kThisModule.global(name); }

double monotonic() { return global("time").attr("monotonic")().cast<double>(); }

// The length is passed along because a string_view need not end in a null character.
py::str text(std::string_view s) { return py::str(s.data(), s.size()); }

}  // namespace qm::py_pairing

PYBIND11_MODULE(pairing, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() =
        "This computer's own pairing with a phone: the phone asks its owner \"Trust This Computer?\",\n"
        "and the record of the pairing is kept in the app's data folder, protected for the user.";
    qm::py_errors::register_core_translators();
    // The askings' threads are daemon threads that may be making keys when the application ends.
    qm::py_exit::close_gate_at_exit();

    m.attr("time") = py::module_::import("time");
    m.attr("threading") = py::module_::import("threading");
    m.attr("paths") = py::module_::import("quillmarsh.host.paths");
    py::module_ lockdown = py::module_::import("quillmarsh.ios.lockdown");
    py::module_ portbridge = py::module_::import("quillmarsh.ios.portbridge");
    m.attr("Lockdown") = lockdown.attr("Lockdown");
    m.attr("LockdownError") = lockdown.attr("LockdownError");
    m.attr("read_buid") = portbridge.attr("read_buid");
    m.attr("MuxError") = portbridge.attr("MuxError");

    qm::py_pairing::register_certificates(m);
    qm::py_pairing::register_store(m);
    qm::py_pairing::register_trust(m);
    qm::py_pairing::register_background(m);
}
