// The lockdown client of quillmarsh.ios.lockdown and its exceptions.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "bindings/common/arguments.hpp"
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

// The value of an optional text argument: nothing for None or the empty text.
std::optional<std::string> optional_text(py::handle obj, const char* what) {
    if (obj.is_none()) return std::nullopt;
    if (!PyUnicode_Check(obj.ptr())) py_convert::raise_wrong_type(obj, what, "str or None");
    std::string text = py_convert::text_arg(obj, what);
    if (text.empty()) return std::nullopt;
    return text;
}

plist::Value request_of(const char* name) {
    plist::Value message = plist::Value::make_dict();
    message.set("Request", plist::Value::make_string(name));
    return message;
}

// The record's text under `key`, as a request carries it: TypeError naming record["key"] for
// anything but a str.
plist::Value record_text(py::handle record, const char* key) {
    const py::object value = record[py::str(key)];
    return plist::Value::make_string(py_convert::text_arg(value, record_field(key).c_str()));
}

struct Lockdown {
    py::object device, record, sock, session_id;

    Lockdown(py::object device_, py::object record_)
        : device(std::move(device_)), record(std::move(record_)), session_id(py::none()) {
        if (!record.is_none() && !py::isinstance(record, py::module_::import("collections.abc").attr("Mapping")))
            py_convert::raise_wrong_type(record, "record", "a mapping or None");
        sock = this_module.global("portbridge").attr("connect")(device, lockdown::kPort);
    }

    void send_value(const plist::Value& message) { py_stream::send_all(sock, lockdown::encode_request(message)); }

    void send(py::handle message) {
        if (!py::isinstance<py::dict>(message)) throw py::type_error("a lockdown request must be a dict");
        send_value(py_plist::to_value(message));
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

    // The reply to a request just sent.
    py::dict reply() {
        py::dict reply = recv();
        if (reply.contains("Error")) py_errors::raise_instance(this_module.global("LockdownError")(reply["Error"]));
        return reply;
    }

    py::dict request(py::handle message) {
        send(message);
        return reply();
    }

    py::dict request_value(const plist::Value& message) {
        send_value(message);
        return reply();
    }

    void start_session() {
        plist::Value message = request_of("StartSession");
        message.set("HostID", record_text(record, "HostID"));
        message.set("SystemBUID", record_text(record, "SystemBUID"));
        py::dict reply = request_value(message);
        session_id = reply.attr("get")("SessionID");
        if (!truthy(reply.attr("get")("EnableSessionSSL"))) return;
        try {
            sock = this_module.global("tls_wrap")(sock, record);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
            // The connection is half-way into TLS and good for nothing; closing it here keeps
            // close() from waiting on a StopSession that the phone can no longer read.
            close_quietly(sock);
            const std::string text =
                py::str(e.type().attr("__name__")).cast<std::string>() + ": " + py::str(e.value()).cast<std::string>();
            py_errors::raise_from(e, this_module.global("HandshakeFailed"), text);
        }
    }

    py::object get_value(py::handle domain_arg, py::handle key_arg) {
        const std::optional<std::string> domain = optional_text(domain_arg, "domain");
        const std::optional<std::string> key = optional_text(key_arg, "key");
        plist::Value message = request_of("GetValue");
        if (domain) message.set("Domain", plist::Value::make_string(*domain));
        if (key) message.set("Key", plist::Value::make_string(*key));
        return request_value(message).attr("get")("Value");
    }

    py::object start_service(py::handle name) {
        plist::Value message = request_of("StartService");
        message.set("Service", plist::Value::make_string(py_convert::text_arg(name, "name")));
        py::dict reply = request_value(message);
        const py::object port = reply[py::str("Port")];
        // The interpreter counts a bool as an integer; the phone's true is no port.
        const bool integer = PyLong_Check(port.ptr()) && !PyBool_Check(port.ptr());
        const std::uint16_t number = lockdown::service_port(
            integer ? std::optional<std::int64_t>(py_convert::saturated_int64(port)) : std::nullopt);
        py::object stream = this_module.global("portbridge").attr("connect")(device, number);
        if (!truthy(reply.attr("get")("EnableServiceSSL"))) return stream;
        return py_stream::closed_on_failure(stream, [&] { return this_module.global("tls_wrap")(stream, record); });
    }

    void close() {
        try {
            if (truthy(session_id)) {
                plist::Value message = request_of("StopSession");
                message.set("SessionID", py_plist::to_value(session_id));
                request_value(message);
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
    py::class_<Lockdown>(m, "Lockdown", py::dynamic_attr(),
                         "record: the pairing record, needed for a session; without one only GetValue and Pair work.")
        // The constructor and the requests take a pairing record, whose values never show in an
        // error: their arguments are matched here rather than by pybind11.
        .def(py::init([](const py::args& args, const py::kwargs& kwargs) {
            auto a = py_arguments::match("Lockdown", {{"device"}, {"record", py::none()}}, args, kwargs);
            return Lockdown(std::move(a[0]), std::move(a[1]));
        }))
        .def_readwrite("device", &Lockdown::device)
        .def_readwrite("record", &Lockdown::record)
        .def_readwrite("sock", &Lockdown::sock)
        .def_readwrite("session_id", &Lockdown::session_id)
        .def("_send",
             [](py::handle self, const py::args& args, const py::kwargs& kwargs) {
                 const char* name = "Lockdown._send";
                 py_arguments::self_as<Lockdown>(self, name)
                     .send(py_arguments::match(name, {{"message"}}, args, kwargs)[0]);
             })
        .def("_recv", &Lockdown::recv)
        .def("request",
             [](py::handle self, const py::args& args, const py::kwargs& kwargs) {
                 const char* name = "Lockdown.request";
                 return py_arguments::self_as<Lockdown>(self, name)
                     .request(py_arguments::match(name, {{"message"}}, args, kwargs)[0]);
             })
        .def("start_session", &Lockdown::start_session)
        .def("get_value", &Lockdown::get_value, py::arg("domain") = py::none(), py::arg("key") = py::none())
        .def("start_service", &Lockdown::start_service, py::arg("name"))
        .def("close", &Lockdown::close);
}

}  // namespace qm::py_lockdown
