// The TLS switch of quillmarsh.ios.lockdown: the stream that tls_wrap returns, and the helpers
// for a host that builds contexts through the interpreter's own TLS layer.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bindings/common/arguments.hpp"
#include "bindings/common/buffer.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/lockdown/register.hpp"
#include "core/common/errors.hpp"
#include "core/tls/tls.hpp"

namespace py = pybind11;
using qm::py_buffer::HeldBuffer;

namespace qm::py_lockdown {

namespace {

// The largest plaintext of one TLS record: one read never hands out more.
constexpr std::size_t kReadPiece = 16 * 1024;

// A signal that cut a wait short runs its Python handler; an exception it raises ends the call.
void check_signals() {
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

[[noreturn]] void raise_bad_descriptor(const char* text) {
    py_errors::raise_instance(py_errors::os_error(EBADF, text));
}

[[noreturn]] void raise_closed() { raise_bad_descriptor("The TLS stream is closed."); }

tls::Timeout timeout_of(py::handle sock) {
    py::object t = sock.attr("gettimeout")();
    if (t.is_none()) return std::nullopt;
    return t.cast<double>();
}

// The socket's descriptor as the interpreter reports it: -1 once it is closed.
long long fileno_of(py::handle sock) { return sock.attr("fileno")().cast<long long>(); }

// The bytes of a pairing-record value.
HeldBuffer pem_of(py::handle record, const char* key) {
    const py::object value = record[py::str(key)];
    if (!PyObject_CheckBuffer(value.ptr()))
        py_convert::raise_wrong_type(value, record_field(key).c_str(), "a bytes-like object");
    return HeldBuffer(value);
}

// Used like the plain socket it wraps (sendall, recv, time-outs, fileno, close, scoped use),
// which it owns and closes.
class TlsStream {
public:
    TlsStream(py::object sock, std::unique_ptr<tls::Client> client)
        : sock_(std::move(sock)), client_(std::move(client)), fd_(client_->fd()) {}

    py::bytes recv(long long n) {
        if (n < 0) throw py::value_error("negative buffersize in recv");
        std::string buf(std::min(static_cast<std::size_t>(n), kReadPiece), '\0');
        const std::size_t got =
            run([&](tls::Client& c, tls::Timeout t) { return c.read(buf.data(), buf.size(), t, check_signals); });
        return py::bytes(buf.data(), got);
    }

    void sendall(py::buffer data) {
        const HeldBuffer held(data);
        run([&](tls::Client& c, tls::Timeout t) {
            c.write_all(held.view().data(), held.size(), t, check_signals);
            return 0;
        });
    }

    void settimeout(py::object t) { sock_.attr("settimeout")(t); }
    py::object gettimeout() { return sock_.attr("gettimeout")(); }
    py::object fileno() { return sock_.attr("fileno")(); }

    void close() {
        if (closed_) return;
        closed_ = true;
        std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
        const bool in_use = !lock.owns_lock();
        if (in_use) {
            // Another thread is blocked in this stream: end the connection under it, then wait
            // for it to let go of the session.
            try {
                sock_.attr("shutdown")(py::module_::import("socket").attr("SHUT_RDWR"));
            } catch (py::error_already_set&) {
            }
            py::gil_scoped_release unlocked;
            lock.lock();
        }
        // Goodbye only on the stream's own connection, and only when nobody else is in it.
        if (client_ && !in_use && fileno_of(sock_) == static_cast<long long>(fd_)) client_->close_notify();
        client_.reset();
        lock.unlock();
        sock_.attr("close")();
    }

private:
    // Runs `op` on the session with the interpreter's lock released, one call at a time.
    template <class Op>
    std::size_t run(Op op) {
        if (closed_) raise_closed();
        const tls::Timeout timeout = timeout_of(sock_);
        // A wrapped socket closed behind the stream's back must not let OpenSSL touch whatever
        // now holds its descriptor number.
        if (fileno_of(sock_) != static_cast<long long>(fd_)) raise_closed();
        std::optional<TlsError> failure;
        bool gone = false;
        std::size_t result = 0;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> lock(busy_);
            if (!client_) {
                gone = true;
            } else {
                try {
                    result = op(*client_, timeout);
                } catch (const TlsError& e) {
                    failure = e;
                }
            }
        }
        if (gone) raise_closed();
        if (failure) throw *failure;
        return result;
    }

    py::object sock_;
    std::unique_ptr<tls::Client> client_;
    tls::SocketHandle fd_;
    std::mutex busy_;
    bool closed_ = false;
};

py::object tls_wrap(py::object sock, py::object record) {
    if (!py::isinstance(record, py::module_::import("collections.abc").attr("Mapping")))
        py_convert::raise_wrong_type(record, "record", "a mapping");
    const HeldBuffer cert_pem = pem_of(record, "HostCertificate");
    const HeldBuffer key_pem = pem_of(record, "HostPrivateKey");
    const long long fileno = fileno_of(sock);
    if (fileno < 0) raise_bad_descriptor("The socket to switch to TLS is closed.");
    const auto fd = static_cast<tls::SocketHandle>(fileno);
    const tls::Timeout timeout = timeout_of(sock);
    std::unique_ptr<tls::Client> client;
    std::optional<TlsError> failure;
    {
        py::gil_scoped_release unlocked;
        try {
            client = std::make_unique<tls::Client>(fd, cert_pem.view(), key_pem.view(), timeout, check_signals);
        } catch (const TlsError& e) {
            failure = e;
        }
    }
    if (failure) throw *failure;
    return py::cast(std::make_unique<TlsStream>(std::move(sock), std::move(client)));
}

// The interpreter's own TLS layer, for a host that builds contexts through it.
py::object openssl_context_class() {
    py::object current = py::module_::import("ssl").attr("SSLContext");
    for (py::handle cls : current.attr("__mro__")) {
        if (py::hasattr(cls, "__module__") && py::str(cls.attr("__module__")).equal(py::str("ssl")))
            return py::reinterpret_borrow<py::object>(cls);
    }
    return current;
}

void no_certificate_check(py::object ctx) {
    ctx.attr("check_hostname") = false;
    py::object native;
    for (py::handle cls : py::type::of(ctx).attr("__mro__")) {
        if (py::hasattr(cls, "__module__") && py::str(cls.attr("__module__")).equal(py::str("_ssl"))) {
            native = py::reinterpret_borrow<py::object>(cls);
            break;
        }
    }
    if (!native)
        throw py::type_error("not a context of the interpreter's TLS layer: no type of _ssl in the ancestry of " +
                             py::str(py::type::of(ctx).attr("__qualname__")).cast<std::string>());
    native.attr("verify_mode").attr("__set__")(ctx, py::module_::import("ssl").attr("CERT_NONE"));
}

}  // namespace

void register_tls_stream(py::module_ m) {
    py::class_<TlsStream>(m, "_TlsStream", "A TLS client stream over a connected socket, which it owns.")
        .def("recv", &TlsStream::recv, py::arg("bufsize"))
        .def("sendall", &TlsStream::sendall, py::arg("data"))
        .def("settimeout", &TlsStream::settimeout, py::arg("value"))
        .def("gettimeout", &TlsStream::gettimeout)
        .def("fileno", &TlsStream::fileno)
        .def("close", &TlsStream::close)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](TlsStream& s, py::args) { s.close(); });

    m.def("openssl_context_class", &openssl_context_class,
          "The ssl module's own SSLContext type, also when the default has been replaced.\n"
          "\n"
          "On a Mac the host's network module may replace ssl.SSLContext for the whole process with a\n"
          "derived type that checks every server certificate against the system's trusted certificates,\n"
          "even with verification off. The phone's certificate is its own and on no such list, so a\n"
          "context of the replaced type would fail every session.");
    m.def("_no_certificate_check", &no_certificate_check, py::arg("ctx"),
          "Switch host-name checking and certificate verification off on ctx.\n"
          "\n"
          "The verification mode is set through the native type's own setter: ssl.SSLContext's setter\n"
          "looks ssl.SSLContext up anew on every call, and once that name holds a derived type it lands\n"
          "on itself again and again until a RecursionError.");
    // Matched here rather than by pybind11, which would show the record's key in its error.
    m.def(
        "tls_wrap",
        [](const py::args& args, const py::kwargs& kwargs) {
            auto a = py_arguments::match("tls_wrap", {{"sock"}, {"record"}}, args, kwargs);
            return tls_wrap(std::move(a[0]), std::move(a[1]));
        },
        "Switch the connected stream sock to TLS as the client, with the record's HostCertificate and\n"
        "HostPrivateKey loaded from memory; the stream returned owns sock and keeps its time-out.");
}

}  // namespace qm::py_lockdown
