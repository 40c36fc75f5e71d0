// quillmarsh.ios.lockdown: the client of the phone's lockdown service and its TLS switch.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bindings/common/errors.hpp"
#include "bindings/common/plist_py.hpp"
#include "core/common/errors.hpp"
#include "core/common/plist.hpp"
#include "core/lockdown/lockdown.hpp"
#include "core/tls/tls.hpp"

namespace py = pybind11;
using qm::plist::Value;

namespace {

// The largest plaintext of one TLS record: one read never hands out more.
constexpr std::size_t kReadPiece = 16 * 1024;

// Importing a module that is already loaded just returns it. Because each use looks the name up
// again, a global replaced on the module from Python takes effect at the next call.
py::module_ this_module() { return py::module_::import("quillmarsh.ios.lockdown"); }

// Module globals, looked up per call as a module's globals are.
py::object global(const char* name) { return this_module().attr(name); }

bool truthy(py::handle obj) {
    // The result is -1 when the object's own __bool__ or __len__ raises; that error is passed on
    // rather than read as true.
    const int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// A signal that cut a wait short runs its Python handler; an exception it raises ends the call.
void check_signals() {
    // This runs inside TLS calls made with the lock released, so it takes the lock back for the
    // check. The exception thrown below isn't a TlsError, so the handlers around those calls let
    // it pass and it reaches Python unchanged.
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------
// TLS errors as the interpreter's OSErrors: time-outs as TimeoutError, socket failures by their
// error number (so ConnectionResetError and the like), the rest as ssl.SSLError, OpenSSL's
// reason in the text.
[[noreturn]] void raise_tls(const qm::TlsError& e) {
    using Kind = qm::TlsError::Kind;
    py::object error;
    // OSError picks its subclass only when called with both a number and a text: ECONNRESET gives
    // a ConnectionResetError, while the text alone would give a bare OSError without errno.
    switch (e.kind) {
        case Kind::Timeout:
            error = py::reinterpret_borrow<py::object>(PyExc_TimeoutError)(e.what());
            break;
        case Kind::System:
            error = py::reinterpret_borrow<py::object>(PyExc_OSError)(e.code, e.what());
            break;
        case Kind::Tls:
            error = py::module_::import("ssl").attr("SSLError")(e.code, e.what());
            break;
    }
    // The type is read from the finished instance because the OSError call may have returned a
    // subclass.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// A tuple given as the value is unpacked into the constructor's arguments, so the result is
// OSError(EBADF, text) with errno set, as for an operation on a closed plain socket.
[[noreturn]] void raise_bad_descriptor(const char* text) {
    PyErr_SetObject(PyExc_OSError, py::make_tuple(EBADF, text).ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_closed() { raise_bad_descriptor("The TLS stream is closed."); }

qm::tls::Timeout timeout_of(py::handle sock) {
    py::object t = sock.attr("gettimeout")();
    if (t.is_none()) return std::nullopt;
    return t.cast<double>();
}

// The socket's descriptor as the interpreter reports it: -1 once it is closed.
long long fileno_of(py::handle sock) { return sock.attr("fileno")().cast<long long>(); }

// A pairing-record value as the bytes it holds; kept alive by the caller's `view`.
std::string_view pem_of(py::handle value, const char* key, py::buffer_info& view) {
    // A str has no buffer interface, so a record whose PEM data was read as text fails here with
    // "must be bytes, not str" before TLS is touched.
    if (!PyObject_CheckBuffer(value.ptr())) {
        const std::string kind = py::str(py::type::of(value).attr("__name__"));
        throw py::type_error(std::string("The pairing record's ") + key + " must be bytes, not " + kind + ".");
    }
    // The returned string_view points into this buffer without copying. Both the view and the
    // object it came from must outlive each use of the result.
    view = py::reinterpret_borrow<py::buffer>(value).request();
    return {static_cast<const char*>(view.ptr), static_cast<std::size_t>(view.size * view.itemsize)};
}

// ---------------------------------------------------------------------------------------
// The TLS stream: used like the plain socket it wraps (sendall, recv, time-outs, fileno,
// close, scoped use), which it owns and closes.
class TlsStream {
public:
    // Members are initialised in the order they are declared, so client_ already holds the session
    // when fd_ is read from it. Moving fd_ above client_ in the class would read through a null
    // pointer.
    TlsStream(py::object sock, std::unique_ptr<qm::tls::Client> client)
        : sock_(std::move(sock)), client_(std::move(client)), fd_(client_->fd()) {}

    py::bytes recv(long long n) {
        if (n < 0) throw py::value_error("negative buffersize in recv");
        // A request for 65536 bytes gets a buffer of 16384, so the result may be shorter than
        // asked for even when more data is waiting. Callers that need an exact count have to loop.
        std::string buf(std::min(static_cast<std::size_t>(n), kReadPiece), '\0');
        const std::size_t got = run([&](qm::tls::Client& c, qm::tls::Timeout t) {
            return c.read(buf.data(), buf.size(), t, check_signals);
        });
        return py::bytes(buf.data(), got);
    }

    void sendall(py::buffer data) {
        // The view keeps the caller's buffer exported for the whole write. That matters because
        // the lock is released meanwhile: a bytearray can't be resized by another thread while it
        // is exported.
        py::buffer_info view = data.request();
        const auto* p = static_cast<const char*>(view.ptr);
        const auto size = static_cast<std::size_t>(view.size * view.itemsize);
        run([&](qm::tls::Client& c, qm::tls::Timeout t) {
            c.write_all(p, size, t, check_signals);
            // run() stores a number for each operation; a write has none to report, and sendall()
            // discards this one.
            return 0;
        });
    }

    // The time-out lives only in the wrapped socket. run() reads it afresh at the start of each
    // call, so a change affects the next call but not one already in progress.
    void settimeout(py::object t) { sock_.attr("settimeout")(t); }
    py::object gettimeout() { return sock_.attr("gettimeout")(); }
    py::object fileno() { return sock_.attr("fileno")(); }

    void close() {
        if (closed_) return;
        // Set before waiting for the session, so calls that start from now on are refused at once
        // instead of queueing behind the close.
        closed_ = true;
        // Only tried, not waited for, while the interpreter's lock is held. The thread inside the
        // session may need that lock for check_signals(), and each would then wait for the other
        // for ever.
        std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
        const bool in_use = !lock.owns_lock();
        if (in_use) {
            // Another thread is blocked in this stream: end the connection under it, then wait
            // for it to let go of the session.
            try {
                // Shutting the socket down makes the other thread's blocked read or write return.
                // An error here, for example because the phone has already disconnected, doesn't
                // stop the close.
                sock_.attr("shutdown")(py::module_::import("socket").attr("SHUT_RDWR"));
            } catch (py::error_already_set&) {
            }
            // With the interpreter's lock free, the other thread can finish its signal check and
            // leave the session, which releases busy_.
            py::gil_scoped_release unlocked;
            lock.lock();
        }
        // Goodbye only on the stream's own connection, and only when nobody else is in it.
        if (client_ && !in_use && fileno_of(sock_) == static_cast<long long>(fd_)) client_->close_notify();
        // Dropped while busy_ is held: a thread that passed the closed_ check earlier and is still
        // waiting for the mutex then finds no session and raises. The socket is closed last, so
        // its descriptor stays valid until the session is gone.
        client_.reset();
        lock.unlock();
        sock_.attr("close")();
    }

private:
    // Runs `op` on the session with the interpreter's lock released, one call at a time.
    template <class Op>
    std::size_t run(Op op) {
        // A first check under the interpreter's lock. The stream may still be closed between here
        // and getting the mutex, which is why client_ is tested again below.
        if (closed_) raise_closed();
        // The time-out and the descriptor come from Python calls, so both are read before the lock
        // is released.
        const qm::tls::Timeout timeout = timeout_of(sock_);
        // A wrapped socket closed behind the stream's back must not let OpenSSL touch whatever
        // now holds its descriptor number.
        if (fileno_of(sock_) != static_cast<long long>(fd_)) raise_closed();
        // The outcome is carried out of the block in plain variables, because building a Python
        // exception needs the interpreter's lock.
        std::optional<qm::TlsError> failure;
        bool gone = false;
        std::size_t result = 0;
        {
            py::gil_scoped_release unlocked;
            // The mutex is waited for only after the interpreter's lock is released, since its
            // holder may need that lock. Being declared second, it is also released first, before
            // this thread asks for the interpreter's lock again.
            std::lock_guard<std::mutex> lock(busy_);
            if (!client_) {
                gone = true;
            } else {
                try {
                    result = op(*client_, timeout);
                } catch (const qm::TlsError& e) {
                    failure = e;
                }
            }
        }
        if (gone) raise_closed();
        if (failure) raise_tls(*failure);
        return result;
    }

    py::object sock_;
    std::unique_ptr<qm::tls::Client> client_;
    // The descriptor the session was built on, kept to compare with what the socket reports now. A
    // closed socket reports -1, which doesn't match.
    qm::tls::SocketHandle fd_;
    // Held for as long as a thread is using the session and while close() tears it down; it is
    // what protects client_.
    std::mutex busy_;
    // Read and written only with the interpreter's lock held, so it needs no mutex.
    bool closed_ = false;
};

py::object tls_wrap(py::object sock, py::object record) {
    // Both entries are fetched before the socket is looked at, so a record lacking one raises
    // KeyError with the connection untouched. The two objects stay in locals so that the views
    // into them remain valid during the unlocked part.
    py::object cert = record["HostCertificate"];
    py::object key = record["HostPrivateKey"];
    py::buffer_info cert_view, key_view;
    const std::string_view cert_pem = pem_of(cert, "HostCertificate", cert_view);
    const std::string_view key_pem = pem_of(key, "HostPrivateKey", key_view);
    const long long fileno = fileno_of(sock);
    if (fileno < 0) raise_bad_descriptor("The socket to switch to TLS is closed.");
    const auto fd = static_cast<qm::tls::SocketHandle>(fileno);
    const qm::tls::Timeout timeout = timeout_of(sock);
    std::unique_ptr<qm::tls::Client> client;
    std::optional<qm::TlsError> failure;
    {
        // Connecting the session can block on the phone, so other threads run meanwhile. A
        // TlsError is stored and turned into a Python exception only once the lock is back.
        py::gil_scoped_release unlocked;
        try {
            client = std::make_unique<qm::tls::Client>(fd, cert_pem, key_pem, timeout, check_signals);
        } catch (const qm::TlsError& e) {
            failure = e;
        }
    }
    // On failure the socket isn't closed here. It still belongs to the caller, and both
    // start_session() and start_service() close it themselves.
    if (failure) raise_tls(*failure);
    // From here the stream object owns both the socket reference and the session. The time-out
    // carries over because it stays set on the socket.
    return py::cast(std::make_unique<TlsStream>(std::move(sock), std::move(client)));
}

// ---------------------------------------------------------------------------------------
// The interpreter's own TLS layer, for a host that builds contexts through it.
py::object openssl_context_class() {
    py::object current = py::module_::import("ssl").attr("SSLContext");
    // The ancestry is walked from the most derived type upwards. For a replacement class from
    // another module over ssl.SSLContext, the first entry is passed over and the second returned;
    // without a replacement the first entry already matches.
    for (py::handle cls : current.attr("__mro__")) {
        if (py::hasattr(cls, "__module__") && py::str(cls.attr("__module__")).equal(py::str("ssl")))
            return py::reinterpret_borrow<py::object>(cls);
    }
    // If no ancestor reports the ssl module, the type currently bound to the name is the best
    // answer left.
    return current;
}

void no_certificate_check(py::object ctx) {
    // This has to come first: the ssl module refuses CERT_NONE with a ValueError while host-name
    // checking is on.
    ctx.attr("check_hostname") = false;
    py::object native;
    // Looks for the C type that defines the original verify_mode property, beneath whatever Python
    // classes derive from it.
    for (py::handle cls : py::type::of(ctx).attr("__mro__")) {
        if (py::hasattr(cls, "__module__") && py::str(cls.attr("__module__")).equal(py::str("_ssl"))) {
            native = py::reinterpret_borrow<py::object>(cls);
            break;
        }
    }
    if (!native)
        throw py::type_error("not a context of the interpreter's TLS layer: no type of _ssl in the ancestry of " +
                             py::str(py::type::of(ctx).attr("__qualname__")).cast<std::string>());
    // Read from the type, verify_mode is the property object itself. Calling its __set__ with ctx
    // goes straight to the native setter and past overrides in derived classes.
    native.attr("verify_mode").attr("__set__")(ctx, py::module_::import("ssl").attr("CERT_NONE"));
}

// ---------------------------------------------------------------------------------------
// The lockdown client.
struct Lockdown {
    // sock is the plain connection at first and the TLS stream once start_session() has switched
    // it. session_id starts as None, not as an empty py::object, because truthy() needs a real
    // object to test.
    py::object device, record, sock, session_id;

    Lockdown(py::object device_, py::object record_)
        : device(std::move(device_)), record(std::move(record_)), session_id(py::none()) {
        // Connecting is part of construction, so a phone that can't be reached makes the
        // constructor raise and no client exists to be closed.
        sock = global("portbridge").attr("connect")(device, qm::lockdown::kPort);
    }

    void send(py::handle message) {
        if (!py::isinstance<py::dict>(message)) throw py::type_error("a lockdown request must be a dict");
        // The whole frame is built before anything is written, so a message that can't be encoded
        // leaves the connection in step.
        const std::string frame = qm::lockdown::encode_request(qm::py_plist::to_value(message));
        sock.attr("sendall")(py::bytes(frame));
    }

    py::object recv() {
        py::object recv_exact = global("recv_exact");
        // The length prefix is read first and decides how much follows: with the 4-byte big-endian
        // prefix 00 00 01 2C, the second read asks for 300 bytes. Reading any other amount would
        // leave the next reply starting in the wrong place.
        const std::string head = recv_exact(sock, qm::lockdown::kLengthSize).cast<std::string>();
        const std::uint32_t length = qm::lockdown::reply_length(head);
        py::bytes body = recv_exact(sock, length);
        py::object reply = qm::py_plist::loads(body);
        if (!py::isinstance<py::dict>(reply))
            throw qm::ProtocolError("The phone sent a lockdown reply that is not a dictionary.");
        return reply;
    }

    // The next frame on the connection is taken as the answer, with nothing to match a reply to
    // its request. Calls on one client must therefore not overlap, and a caller of send() has to
    // fetch its own reply before using this.
    py::dict request(py::handle message) {
        send(message);
        py::dict reply = recv();
        if (reply.contains("Error")) {
            py::object error = global("LockdownError")(reply["Error"]);
            // Raised with the type of the instance, as the class is whatever the module's
            // LockdownError names at this moment.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
            throw py::error_already_set();
        }
        return reply;
    }

    void start_session() {
        // Both identifiers are read before anything is sent. A client made without a record fails
        // here with a TypeError, and an incomplete record with a KeyError.
        py::object host_id = record["HostID"];
        py::object buid = record["SystemBUID"];
        py::dict message;
        message["Request"] = "StartSession";
        message["HostID"] = host_id;
        message["SystemBUID"] = buid;
        py::dict reply = request(message);
        // Stored before the TLS switch, so close() knows there is a session to stop. A reply
        // without the entry leaves None, and close() then sends no StopSession.
        session_id = reply.attr("get")("SessionID");
        if (!truthy(reply.attr("get")("EnableSessionSSL"))) return;
        try {
            // Passing through the module's global means TLS failures arrive as Python exceptions.
            // sock is replaced only on success, so after a failure it is still the plain
            // connection.
            sock = global("tls_wrap")(sock, record);
        } catch (py::error_already_set& e) {
            // Time-outs, resets and SSLError are all OSErrors and become HandshakeFailed. Others,
            // such as the KeyError for a record without HostCertificate, go on unchanged.
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
            // The connection is half-way into TLS and good for nothing; closing it here keeps
            // close() from waiting on a StopSession that the phone can no longer read.
            close_quietly(sock);
            const std::string text = py::str(e.type().attr("__name__")).cast<std::string>() + ": " +
                                     py::str(e.value()).cast<std::string>();
            // Keeps the first error as the cause of the new one. HandshakeFailed gets a single
            // text that begins with the original type's name, such as "TimeoutError: ", so its
            // errno is None.
            py::raise_from(e, global("HandshakeFailed").ptr(), text.c_str());
            throw py::error_already_set();
        }
    }

    py::object get_value(py::object domain, py::object key) {
        py::dict message;
        message["Request"] = "GetValue";
        // None and an empty string both leave the entry out of the request instead of sending it
        // empty.
        if (truthy(domain)) message["Domain"] = domain;
        if (truthy(key)) message["Key"] = key;
        // A reply without a Value gives None; an Error in the reply has already been raised by
        // request().
        return request(message).attr("get")("Value");
    }

    py::object start_service(py::object name) {
        py::dict message;
        message["Request"] = "StartService";
        message["Service"] = name;
        py::dict reply = request(message);
        // Indexing is deliberate here: without a port there is nothing to connect to, so a missing
        // entry raises KeyError, while the optional TLS flag below is read with get().
        py::object port = reply[py::str("Port")];
        // The service has a connection of its own, separate from the lockdown one, and the caller
        // has to close it.
        py::object stream = global("portbridge").attr("connect")(device, port);
        if (!truthy(reply.attr("get")("EnableServiceSSL"))) return stream;
        try {
            return global("tls_wrap")(stream, record);
        } catch (...) {
            // The caller never receives this stream when the switch fails, so it is closed here,
            // whatever the error was.
            close_quietly(stream);
            throw;
        }
    }

    void close() {
        try {
            // StopSession goes out only if a session was started, and its reply is awaited before
            // the connection is closed.
            if (truthy(session_id)) {
                py::dict message;
                message["Request"] = "StopSession";
                message["SessionID"] = session_id;
                request(message);
            }
        } catch (py::error_already_set& e) {
            // KeyboardInterrupt and SystemExit don't derive from Exception: they are passed on,
            // but only after the connection is closed. Ordinary errors are dropped, since the
            // connection is ending anyway.
            if (!e.matches(PyExc_Exception)) {
                close_quietly(sock);
                throw;
            }
        } catch (const std::exception&) {
            // The core's errors are all ordinary ones.
        }
        close_quietly(sock);
    }

    // Closes a stream, swallowing ordinary errors; an interruption still propagates.
    static void close_quietly(py::handle stream) {
        try {
            stream.attr("close")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
};

void register_exceptions(py::module_ m) {
    py::dict ns;
    // LockdownError(code): the phone's "Error" value is both its code and its message.
    py::cpp_function init(
        [](py::handle self, py::object code) {
            self.attr("code") = code;
            // Set explicitly because LockdownError(code=x) would otherwise leave args empty, and
            // with it the exception's text. With the one-element tuple, str() of the exception is
            // the code itself.
            if (PyObject_SetAttrString(self.ptr(), "args", py::make_tuple(code).ptr()) != 0)
                throw py::error_already_set();
        },
        py::arg("self"), py::arg("code"));
    // A built-in function stored in a class isn't bound to the instance when called. The
    // instance-method wrapper makes it so, and without it __init__ would be called without self.
    ns["__init__"] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(init.ptr()));
    qm::py_errors::make_exception(m, "LockdownError", PyExc_Exception, nullptr, ns);
    // Being an OSError, it is also caught by callers that handle connection failures in general.
    qm::py_errors::make_exception(
        m, "HandshakeFailed", PyExc_OSError,
        "The session's switch to TLS failed: the phone refused the pairing record's certificate, or dropped the\n"
        "    connection half-way through the handshake.");
}

void register_tls_stream(py::module_ m) {
    // No constructor is exposed, so a stream can be had only from tls_wrap(). __exit__ returns
    // None, so an exception raised inside a with block still propagates after the close.
    py::class_<TlsStream>(m, "_TlsStream", "A TLS client stream over a connected socket, which it owns.")
        .def("recv", &TlsStream::recv, py::arg("bufsize"))
        .def("sendall", &TlsStream::sendall, py::arg("data"))
        .def("settimeout", &TlsStream::settimeout, py::arg("value"))
        .def("gettimeout", &TlsStream::gettimeout)
        .def("fileno", &TlsStream::fileno)
        .def("close", &TlsStream::close)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](TlsStream& s, py::args) { s.close(); });
}

void register_lockdown(py::module_ m) {
    // The dynamic attributes let Python code set further names on an instance beyond the four
    // fields bound here.
    py::class_<Lockdown>(m, "Lockdown", py::dynamic_attr(),
                         "record: the pairing record, needed for a session; without one only GetValue and Pair work.")
        .def(py::init<py::object, py::object>(), py::arg("device"), py::arg("record") = py::none())
        .def_readwrite("device", &Lockdown::device)
        .def_readwrite("record", &Lockdown::record)
        .def_readwrite("sock", &Lockdown::sock)
        .def_readwrite("session_id", &Lockdown::session_id)
        .def("_send", &Lockdown::send, py::arg("message"))
        .def("_recv", &Lockdown::recv)
        .def("request", &Lockdown::request, py::arg("message"))
        .def("start_session", &Lockdown::start_session)
        .def("get_value", &Lockdown::get_value, py::arg("domain") = py::none(), py::arg("key") = py::none())
        .def("start_service", &Lockdown::start_service, py::arg("name"))
        .def("close", &Lockdown::close);
}

}  // namespace

PYBIND11_MODULE(lockdown, m) {
    py::options options;
    // Has to precede the definitions below, which take the setting as it stands when they are
    // made.
    options.disable_function_signatures();
    m.doc() =
        "The phone's lockdown service (port 62078).\n"
        "\n"
        "Messages are property lists behind a 4-byte big-endian length. A session is\n"
        "started with the HostID and SystemBUID from the pairing record, after which the\n"
        "connection usually switches to TLS using the host certificate from that record.\n";
    qm::py_errors::register_core_translators();

    // The client finds its helpers through global(), so these two names must exist on this module,
    // as must LockdownError, HandshakeFailed and tls_wrap, which are added further down.
    m.attr("recv_exact") = py::module_::import("quillmarsh.ios").attr("recv_exact");
    m.attr("portbridge") = py::module_::import("quillmarsh.ios.portbridge");
    m.attr("LOCKDOWN_PORT") = qm::lockdown::kPort;
    register_exceptions(m);
    register_tls_stream(m);
    register_lockdown(m);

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
    // start_session() and start_service() call this binding by name, not the C++ function, so
    // replacing it on the module changes how both switch to TLS.
    m.def("tls_wrap", &tls_wrap, py::arg("sock"), py::arg("record"),
          "Switch the connected stream sock to TLS as the client, with the record's HostCertificate and\n"
          "HostPrivateKey loaded from memory; the stream returned owns sock and keeps its time-out.");
}
