// quillmarsh.ios.portbridge: the client of Apple's usbmux daemon.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bindings/common/arguments.hpp"
#include "bindings/common/buffer.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/module.hpp"
#include "bindings/common/plist_py.hpp"
#include "bindings/common/records.hpp"
#include "bindings/common/stream.hpp"
#include "bindings/common/text.hpp"
#include "core/plist/plist.hpp"
#include "core/usbmux/usbmux.hpp"

namespace py = pybind11;
using qm::plist::Value;

namespace {

// Seconds allowed on the socket for short questions to the daemon.
constexpr double kQueryTimeout = 5.0;
// Default for connect, in seconds; it covers the daemon's answer and stays on the stream handed to
// the caller.
constexpr double kStreamTimeout = 30.0;

constexpr qm::py_module::ThisModule this_module{"quillmarsh.ios.portbridge"};

using qm::py_buffer::HeldBuffer;

// An address in the environment wins over the platform's usual one; a variable that is set but
// empty counts as unset.
qm::usbmux::Endpoint daemon_endpoint() {
    if (const char* address = std::getenv("USBMUXD_SOCKET_ADDRESS"); address && *address)
        return qm::usbmux::parse_endpoint(address);
    const bool windows = py::module_::import("sys").attr("platform").cast<std::string>() == "win32";
    return qm::usbmux::platform_endpoint(windows);
}

// Returns a connected socket with the timeout set. A malformed address, a platform without Unix
// sockets and any OSError while connecting all become ServiceMissing, so callers have one error
// for a daemon they cannot reach.
py::object open_socket(double timeout) {
    qm::usbmux::Endpoint ep;
    try {
        ep = daemon_endpoint();
    } catch (const std::invalid_argument& e) {
        qm::py_errors::raise_text(this_module.global("ServiceMissing"), e.what());
    }
    auto socket = py::module_::import("socket");
    try {
        if (ep.kind == qm::usbmux::Endpoint::Kind::Tcp)
            return socket.attr("create_connection")(py::make_tuple(ep.host, ep.port), timeout);
        // ServiceMissing is no OSError, so the outer handler passes this error on unchanged.
        if (!py::hasattr(socket, "AF_UNIX")) {
            qm::py_errors::raise_text(this_module.global("ServiceMissing"),
                                      "Unix sockets are not available on this platform.");
        }
        py::object s = socket.attr("socket")(socket.attr("AF_UNIX"), socket.attr("SOCK_STREAM"));
        try {
            s.attr("settimeout")(timeout);
            s.attr("connect")(ep.path);
        } catch (py::error_already_set&) {
            // Closed at once, so a failed connect does not hold the descriptor until the object is
            // collected.
            s.attr("close")();
            throw;
        }
        return s;
    } catch (py::error_already_set& e) {
        // Refused connections and timeouts are OSErrors in Python and are turned into
        // ServiceMissing; other errors, such as KeyboardInterrupt, keep their type.
        if (!e.matches(PyExc_OSError)) throw;
        qm::py_errors::raise_from(e, this_module.global("ServiceMissing"), py::str(e.value()).cast<std::string>());
    }
}

// One daemon connection and its message counter. Each request reads its whole reply before
// returning, so the next header starts at a message boundary; requests must therefore not overlap.
// Nothing closes the socket on destruction: the owner calls close or hands the socket on, as
// connect does.
struct Mux {
    py::object sock;
    std::uint32_t tag = 0;

    explicit Mux(double timeout) : sock(open_socket(timeout)) {}

    // The form for Python callers: converts the message, lets request_value do the exchange, and
    // converts the reply back.
    py::object request(py::handle message) {
        return qm::py_plist::from_value(request_value(qm::py_plist::to_value(message)));
    }

    // Sends one message, then reads in two steps: a header of fixed size, and as many bytes as
    // that header says the body has. Anything but a dictionary is refused before the tag moves or
    // a byte is sent.
    Value request_value(const Value& message) {
        if (!message.is(Value::Kind::Dict)) throw py::type_error("a usbmux request must be a dict");
        // Raised before encoding, so the first request on a connection carries tag 1. The counter
        // is unsigned and wraps to 0 after 4294967295.
        ++tag;
        const std::string wire = qm::usbmux::encode_request(message, tag);
        qm::py_stream::send_all(sock, wire);
        const py::bytes header = qm::py_stream::recv_exact(this_module, sock, qm::usbmux::kHeaderSize);
        const std::uint64_t body_length = qm::usbmux::reply_body_length(HeldBuffer(header).view());
        const HeldBuffer body(qm::py_stream::recv_exact(this_module, sock, body_length));
        // Parsing touches only the held bytes, so other threads may run. body was declared earlier
        // and is therefore released after the lock is back.
        py::gil_scoped_release unlocked;
        return qm::plist::parse(body.view(), qm::plist::Limits::peer_reply());
    }

    void close() { sock.attr("close")(); }
};

Value message_of(const char* message_type) {
    Value message = Value::make_dict();
    message.set("MessageType", Value::make_string(message_type));
    return message;
}

// One request on a fresh daemon connection, closed on every path.
Value query(const Value& message) {
    Mux mux(kQueryTimeout);
    Value reply = qm::py_stream::closed_on_failure(mux.sock, [&] { return mux.request_value(message); });
    mux.close();
    return reply;
}

// An absent value becomes an empty string; other values go through Python's str, so the number 5
// becomes "5".
py::object text_of(const std::optional<Value>& v) { return v ? py::str(qm::py_plist::from_value(*v)) : py::str(""); }

py::list list_devices() {
    const Value reply = query(message_of("ListDevices"));
    py::object device = this_module.global("Device");
    py::list out;
    for (const auto& entry : qm::usbmux::devices_from_reply(reply)) {
        py::tuple keys(entry.keys.size());
        // Undecodable bytes in a key are replaced, so one odd name does not make the whole listing
        // fail.
        for (std::size_t i = 0; i < entry.keys.size(); ++i) keys[i] = qm::py_text::decode_replacing(entry.keys[i]);
        py::object id = entry.device_id ? qm::py_plist::from_value(*entry.device_id) : py::none();
        out.append(device(id, text_of(entry.udid), text_of(entry.connection), keys));
    }
    return out;
}

py::object read_pair_record(py::handle udid) {
    Value message = message_of("ReadPairRecord");
    message.set("PairRecordID", Value::make_string(qm::py_convert::text_arg(udid, "udid")));
    const Value reply = query(message);
    auto record = qm::usbmux::pair_record_from_reply(reply);
    return record ? qm::py_plist::from_value(*record) : py::none();
}

py::object read_buid() {
    const Value reply = query(message_of("ReadBUID"));
    const Value* buid = reply.find("BUID");
    // An absent ID and an empty one both give None, so callers need a single test.
    return buid && buid->truthy() ? qm::py_plist::from_value(*buid) : py::none();
}

py::object connect(py::handle device, py::handle port_obj, double timeout) {
    const std::int64_t port = qm::py_convert::saturated_int64(port_obj);  // TypeError for no integer
    const Value device_id = qm::py_plist::to_value(device.attr("device_id"));
    Value message;
    try {
        message = qm::usbmux::connect_request(device_id, port);
    } catch (const std::out_of_range& e) {
        qm::py_errors::raise_text(PyExc_OverflowError, e.what());
    }
    Mux mux(timeout);
    const Value reply = qm::py_stream::closed_on_failure(mux.sock, [&] { return mux.request_value(message); });
    if (!qm::usbmux::connect_accepted(reply)) {
        mux.close();
        const Value* number = reply.find("Number");
        const std::string code = number ? py::str(qm::py_plist::from_value(*number)).cast<std::string>() : "None";
        const std::string text =
            "The iPhone refused a connection to port " + std::to_string(port) + " (code " + code + ").";
        qm::py_errors::raise_text(this_module.global("MuxError"), text);
    }
    mux.sock.attr("settimeout")(timeout);
    return mux.sock;
}

// The first three fields are required; keys may be left out and is then an empty tuple.
void register_device(py::module_ m) {
    using qm::py_records::Field;
    auto builtins = py::module_::import("builtins");
    qm::py_records::make_record(m, "Device",
                                {{"device_id", builtins.attr("int"), std::nullopt},
                                 {"udid", builtins.attr("str"), std::nullopt},
                                 {"connection", builtins.attr("str"), std::nullopt},
                                 {"keys", builtins.attr("tuple"), py::tuple()}});
}

void register_exceptions(py::module_ m) {
    // Made first because ServiceMissing derives from it: code that catches MuxError also catches a
    // daemon that is not running.
    py::object mux_error = qm::py_errors::make_exception(m, "MuxError", PyExc_Exception, nullptr);
    qm::py_errors::make_exception(m, "ServiceMissing", mux_error,
                                  "Apple Mobile Device Service (or usbmuxd) isn't running.");
}

}  // namespace

PYBIND11_MODULE(portbridge, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() =
        "Apple's usbmux protocol: list connected devices, read pairing records, open device ports.\n"
        "\n"
        "Messages are XML property lists behind a 16-byte little-endian header:\n"
        "total length, protocol version (1 = plist), message type (8 = plist), tag.\n";
    qm::py_errors::register_core_translators();

    qm::py_stream::bind_recv_exact(m);
    m.attr("PLIST_VERSION") = qm::usbmux::kPlistVersion;
    m.attr("PLIST_MESSAGE") = qm::usbmux::kPlistMessage;
    register_device(m);
    register_exceptions(m);

    py::class_<Mux>(m, "_Mux", "One open connection to the usbmux daemon.")
        .def(py::init<double>(), py::arg("timeout") = kQueryTimeout)
        .def_readwrite("sock", &Mux::sock)
        .def_readwrite("tag", &Mux::tag)
        // A request may carry a pairing record: its arguments never show in an error.
        .def("request",
             [](py::handle self, const py::args& args, const py::kwargs& kwargs) {
                 const char* name = "_Mux.request";
                 return qm::py_arguments::self_as<Mux>(self, name)
                     .request(qm::py_arguments::match(name, {{"message"}}, args, kwargs)[0]);
             })
        .def("close", &Mux::close);

    m.def("_open_socket", &open_socket, py::arg("timeout"));
    m.def("list_devices", &list_devices, "The phones attached through the daemon, in its order.");
    m.def("read_pair_record", &read_pair_record, py::arg("udid"),
          "The record saved when the phone trusted this computer, or None.");
    m.def("read_buid", &read_buid,
          "The ID Apple's device service uses for this computer in pairing records (SystemBUID), or None.");
    m.def("connect", &connect, py::arg("device"), py::arg("port"), py::arg("timeout") = kStreamTimeout,
          "Open a raw TCP-like stream to a port on the phone.");
}
