// quillmarsh.ios.lockdown: the client of the phone's lockdown service and its TLS switch.
#include <pybind11/pybind11.h>

#include "bindings/common/errors.hpp"
#include "bindings/common/stream.hpp"
#include "bindings/lockdown/register.hpp"
#include "core/lockdown/lockdown.hpp"

namespace py = pybind11;

// Builds the module in one pass: error translators first, then the module attributes, then the TLS
// stream and the client, which find each other by name in this module.
PYBIND11_MODULE(lockdown, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() =
        "The phone's lockdown service (port 62078).\n"
        "\n"
        "Messages are property lists behind a 4-byte big-endian length. A session is\n"
        "started with the HostID and SystemBUID from the pairing record, after which the\n"
        "connection usually switches to TLS using the host certificate from that record.\n";
    qm::py_errors::register_core_translators();

    qm::py_stream::bind_recv_exact(m);
    // Lockdown's constructor and start_service fetch this attribute by name to open their
    // connections, so it must keep this name.
    m.attr("portbridge") = py::module_::import("quillmarsh.ios.portbridge");
    m.attr("LOCKDOWN_PORT") = qm::lockdown::kPort;
    qm::py_lockdown::register_tls_stream(m);
    qm::py_lockdown::register_client(m);
}
