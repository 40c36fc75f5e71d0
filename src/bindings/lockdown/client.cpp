// The lockdown client of quillmarsh.ios.lockdown and its exceptions.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "bindings/common/buffer.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/plist_py.hpp"
#include "bindings/common/stream.hpp"
#include "bindings/lockdown/register.hpp"
#include "core/common/errors.hpp"
#include "core/lockdown/lockdown.hpp"

namespace py = pybind11;
using qm::py_convert::truthy;
using qm::py_stream::close_quietly;

namespace qm::py_lockdown {

namespace {

// Carries lockdown requests and replies, one at a time, over a single connection opened in the
// constructor. Each request goes out through send, and recv then reads the one reply belonging to
// it. start_session records the session's id and may replace sock with a TLS stream, after which
// the same send and recv run encrypted. start_service asks over this connection but returns a
// second, separate one that the caller has to close. close ends the session if session_id is set,
// then drops sock.
struct Lockdown {
    py::object device, record, sock, session_id;

    Lockdown(py::object device_, py::object record_)
        : device(std::move(device_)), record(std::move(record_)), session_id(py::none()) {
        sock = this_module.global("portbridge").attr("connect")(device, lockdown::kPort);
    }

    void send(py::handle message) {
        if (!py::isinstance<py::dict>(message)) throw py::type_error("a lockdown request must be a dict");
        py_stream::send_all(sock, lockdown::encode_request(py_plist::to_value(message)));
    }

    // The fixed-size head gives the body's length, and exactly that many bytes are read, so the
    // stream is left at the start of the next reply.
    py::object recv() {
        const py::bytes head = py_stream::recv_exact(this_module, sock, lockdown::kLengthSize);
        const std::uint32_t length = lockdown::reply_length(py_buffer::HeldBuffer(head).view());
        py::bytes body = py_stream::recv_exact(this_module, sock, length);
        py::object reply = py_plist::loads(body, plist::Limits::peer_reply());
        // A property list may also hold an array or a string at its top, while request and its
        // callers look keys up in the reply.
        if (!py::isinstance<py::dict>(reply))
            throw ProtocolError("The phone sent a lockdown reply that is not a dictionary.");
        return reply;
    }

    // Nothing ties a reply to its request but the order on the wire, so a send must be followed by
    // its recv before the next one. An "Error" key becomes a LockdownError, so callers only handle
    // replies without one.
    py::dict request(py::handle message) {
        send(message);
        py::dict reply = recv();
        if (reply.contains("Error")) py_errors::raise_instance(this_module.global("LockdownError")(reply["Error"]));
        return reply;
    }

    void start_session() {
        // Both values are fetched before anything is sent, so a record that is None or lacks a key
        // raises while the connection is still unused.
        py::object host_id = record["HostID"];
        py::object buid = record["SystemBUID"];
        py::dict message;
        message["Request"] = "StartSession";
        message["HostID"] = host_id;
        message["SystemBUID"] = buid;
        py::dict reply = request(message);
        // Stored before the TLS switch so that close() knows there is a session to stop; a reply
        // without the key leaves None, and close() then sends no StopSession.
        session_id = reply.attr("get")("SessionID");
        if (!truthy(reply.attr("get")("EnableSessionSSL"))) return;
        try {
            // The assignment happens only if tls_wrap returns, so in the handler below sock is
            // still the plain socket.
            sock = this_module.global("tls_wrap")(sock, record);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
            // The connection is half-way into TLS and good for nothing; closing it here keeps
            // close() from waiting on a StopSession that the phone can no longer read.
            close_quietly(sock);
            // The cause's type goes into the text too: a ValueError saying "bad key" reads
            // "ValueError: bad key".
            const std::string text =
                py::str(e.type().attr("__name__")).cast<std::string>() + ": " + py::str(e.value()).cast<std::string>();
            py_errors::raise_from(e, this_module.global("HandshakeFailed"), text);
        }
    }

    py::object get_value(py::object domain, py::object key) {
        py::dict message;
        message["Request"] = "GetValue";
        // None and an empty string are both left out of the request, and a reply without "Value"
        // gives None instead of raising.
        if (truthy(domain)) message["Domain"] = domain;
        if (truthy(key)) message["Key"] = key;
        return request(message).attr("get")("Value");
    }

    py::object start_service(py::object name) {
        py::dict message;
        message["Request"] = "StartService";
        message["Service"] = name;
        py::dict reply = request(message);
        // Subscripting raises KeyError when the reply has no port, unlike the get used for the
        // optional flag below.
        const py::object port = reply[py::str("Port")];
        // The interpreter counts a bool as an integer; the phone's true is no port.
        const bool integer = PyLong_Check(port.ptr()) && !PyBool_Check(port.ptr());
        // A port sent as a string or as true arrives here as nullopt, so service_port is the one
        // place that judges what is not a usable number.
        const std::uint16_t number = lockdown::service_port(
            integer ? std::optional<std::int64_t>(py_convert::saturated_int64(port)) : std::nullopt);
        py::object stream = this_module.global("portbridge").attr("connect")(device, number);
        if (!truthy(reply.attr("get")("EnableServiceSSL"))) return stream;
        try {
            return this_module.global("tls_wrap")(stream, record);
        } catch (...) {
            // Nobody else has the new stream yet, so it is closed here on whatever error; the
            // lockdown connection itself stays open.
            close_quietly(stream);
            throw;
        }
    }

    // StopSession is a courtesy: an ordinary failure to deliver it is swallowed and the socket is
    // closed all the same. Exceptions outside Python's Exception, such as KeyboardInterrupt, also
    // close the socket but are then passed on.
    void close() {
        try {
            if (truthy(session_id)) {
                py::dict message;
                message["Request"] = "StopSession";
                message["SessionID"] = session_id;
                request(message);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) {
                close_quietly(sock);
                throw;
            }
        } catch (const std::exception&) {
            // The core's errors are all ordinary ones.
        }
        close_quietly(sock);
    }
};

void register_exceptions(py::module_ m) {
    py::dict ns;
    // LockdownError(code): the phone's "Error" value is both its code and its message.
    ns["__init__"] = py_errors::method(py::cpp_function(
        [](py::handle self, py::object code) {
            self.attr("code") = code;
            // This __init__ does not call the base one, so args is set by hand; str(e) then gives
            // the code even when it was passed by keyword.
            if (PyObject_SetAttrString(self.ptr(), "args", py::make_tuple(code).ptr()) != 0)
                throw py::error_already_set();
        },
        py::arg("self"), py::arg("code")));
    py_errors::make_exception(m, "LockdownError", PyExc_Exception, nullptr, ns);
    py_errors::make_exception(
        m, "HandshakeFailed", PyExc_OSError,
        "The session's switch to TLS failed: the phone refused the pairing record's certificate, or dropped the\n"
        "    connection half-way through the handshake.");
}

}  // namespace

void register_client(py::module_ m) {
    register_exceptions(m);
    // The fields bound below are the very members the methods use, so assigning sock from Python
    // redirects the next request. dynamic_attr also lets Python code set attributes that are not
    // listed here.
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

}  // namespace qm::py_lockdown
