// make_certificates: the root, host and device certificates and keys of one pairing, made
// without the interpreter's lock and waited for at exit.
#include "core/pairing/certificates.hpp"

#include "bindings/common/arguments.hpp"
#include "bindings/common/buffer.hpp"
#include "bindings/common/exit_gate.hpp"
#include "bindings/pairing/register.hpp"

namespace py = pybind11;

namespace qm::py_pairing {

namespace {

py::bytes bytes_of(const std::string& s) { return py::bytes(s); }

py::dict make_certificates(const py::object& device_public_key) {
    const py_buffer::HeldBuffer key(device_public_key);
    // Key generation takes most of a second: phones asked at once generate in parallel.
    const pairing::Certificates made = py_exit::without_lock([&] { return pairing::make_certificates(key.view()); });
    py::dict out;
    out["RootCertificate"] = bytes_of(made.root_certificate);
    out["RootPrivateKey"] = bytes_of(made.root_private_key.bytes());
    out["HostCertificate"] = bytes_of(made.host_certificate);
    out["HostPrivateKey"] = bytes_of(made.host_private_key.bytes());
    out["DeviceCertificate"] = bytes_of(made.device_certificate);
    return out;
}

}  // namespace

void register_certificates(py::module_ m) {
    py_arguments::def(
        m, "make_certificates", {"device_public_key"}, &make_certificates,
        "make_certificates(device_public_key)\n"
        "\n"
        "The key material of a new pairing with the phone whose RSA public key (PEM bytes, PKCS#1 or\n"
        "SubjectPublicKeyInfo) is given: a dict of PEM bytes under \"RootCertificate\", \"RootPrivateKey\",\n"
        "\"HostCertificate\", \"HostPrivateKey\" and \"DeviceCertificate\". Raises ValueError, with\n"
        "OpenSSL's reason, for a key it cannot read, and RuntimeError once the application is\n"
        "shutting down.");
}

}  // namespace qm::py_pairing
