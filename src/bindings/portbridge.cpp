// quillmarsh.ios.portbridge: the client of Apple's usbmux daemon.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bindings/common/errors.hpp"
#include "bindings/common/plist_py.hpp"
#include "bindings/common/records.hpp"
#include "bindings/common/text.hpp"
#include "core/common/plist.hpp"
#include "core/usbmux/usbmux.hpp"

namespace py = pybind11;
using qm::plist::Value;

namespace {

constexpr double kQueryTimeout = 5.0;
constexpr double kStreamTimeout = 30.0;

py::module_ this_module() {
    return py::reinterpret_borrow<py::module_>(py::module_::import("quillmarsh.ios.portbridge"));
}

// Bound by name at import; looked up again per call, as a module global is.
py::object recv_exact(py::handle sock, std::uint64_t n) {
    return this_module().attr("recv_exact")(sock, n);
}

[[noreturn]] void raise_service_missing(py::error_already_set& cause, const std::string& text) {
    py::raise_from(cause, this_module().attr("ServiceMissing").ptr(), text.c_str());
    throw py::error_already_set();
}

qm::usbmux::Endpoint daemon_endpoint() {
    if (const char* address = std::getenv("USBMUXD_SOCKET_ADDRESS"); address && *address)
        return qm::usbmux::parse_endpoint(address);
    const bool windows = py::module_::import("sys").attr("platform").cast<std::string>() == "win32";
    return qm::usbmux::platform_endpoint(windows);
}

py::object open_socket(double timeout) {
    qm::usbmux::Endpoint ep;
    try {
        ep = daemon_endpoint();
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(this_module().attr("ServiceMissing").ptr(), e.what());
        throw py::error_already_set();
    }
    auto socket = py::module_::import("socket");
    try {
        if (ep.kind == qm::usbmux::Endpoint::Kind::Tcp)
            return socket.attr("create_connection")(py::make_tuple(ep.host, ep.port), timeout);
        if (!py::hasattr(socket, "AF_UNIX")) {
            PyErr_SetString(this_module().attr("ServiceMissing").ptr(),
                            "Unix sockets are not available on this platform.");
            throw py::error_already_set();
        }
        py::object s = socket.attr("socket")(socket.attr("AF_UNIX"), socket.attr("SOCK_STREAM"));
        try {
            s.attr("settimeout")(timeout);
            s.attr("connect")(ep.path);
        } catch (py::error_already_set&) {
            s.attr("close")();
            throw;
        }
        return s;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        raise_service_missing(e, py::str(e.value()).cast<std::string>());
    }
}

struct Mux {
    py::object sock;
    std::uint32_t tag = 0;

    explicit Mux(double timeout) : sock(open_socket(timeout)) {}

    py::object request(py::handle message) {
        return qm::py_plist::from_value(request_value(qm::py_plist::to_value(message)));
    }

    Value request_value(const Value& message) {
        if (!message.is(Value::Kind::Dict)) throw py::type_error("a usbmux request must be a dict");
        ++tag;
        const std::string wire = qm::usbmux::encode_request(message, tag);
        sock.attr("sendall")(py::bytes(wire));
        const auto header = recv_exact(sock, qm::usbmux::kHeaderSize).cast<std::string>();
        const std::uint64_t body_length = qm::usbmux::reply_body_length(header);
        py::bytes body = recv_exact(sock, body_length);
        char* data = nullptr;
        Py_ssize_t len = 0;
        PyBytes_AsStringAndSize(body.ptr(), &data, &len);
        py::gil_scoped_release unlocked;
        return qm::plist::parse(std::string_view(data, static_cast<std::size_t>(len)));
    }

    void close() { sock.attr("close")(); }

    // Closes on the way out of a failure, keeping the failure that is already on its way.
    void close_quietly() noexcept {
        try {
            close();
        } catch (py::error_already_set&) {
        }
    }
};

Value message_of(const char* message_type) {
    Value message = Value::make_dict();
    message.set("MessageType", Value::make_string(message_type));
    return message;
}

// One request on a fresh daemon connection, closed on every path.
Value query(const Value& message) {
    Mux mux(kQueryTimeout);
    try {
        Value reply = mux.request_value(message);
        mux.close();
        return reply;
    } catch (...) {
        mux.close_quietly();
        throw;
    }
}

py::object text_of(const std::optional<Value>& v) {
    return v ? py::str(qm::py_plist::from_value(*v)) : py::str("");
}

py::list list_devices() {
    const Value reply = query(message_of("ListDevices"));
    py::object device = this_module().attr("Device");
    py::list out;
    for (const auto& entry : qm::usbmux::devices_from_reply(reply)) {
        py::tuple keys(entry.keys.size());
        for (std::size_t i = 0; i < entry.keys.size(); ++i)
            keys[i] = qm::py_text::decode_replacing(entry.keys[i]);
        py::object id = entry.device_id ? qm::py_plist::from_value(*entry.device_id) : py::none();
        out.append(device(id, text_of(entry.udid), text_of(entry.connection), keys));
    }
    return out;
}

py::object read_pair_record(const std::string& udid) {
    Value message = message_of("ReadPairRecord");
    message.set("PairRecordID", Value::make_string(udid));
    const Value reply = query(message);
    auto record = qm::usbmux::pair_record_from_reply(reply);
    return record ? qm::py_plist::from_value(*record) : py::none();
}

py::object read_buid() {
    const Value reply = query(message_of("ReadBUID"));
    const Value* buid = reply.find("BUID");
    return buid && buid->truthy() ? qm::py_plist::from_value(*buid) : py::none();
}

py::object connect(py::handle device, py::handle port_obj, double timeout) {
    const long long port = port_obj.cast<long long>();
    const Value device_id = qm::py_plist::to_value(device.attr("device_id"));
    Value message;
    try {
        message = qm::usbmux::connect_request(device_id, port);
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
        throw py::error_already_set();
    }
    Mux mux(timeout);
    Value reply;
    try {
        reply = mux.request_value(message);
    } catch (...) {
        mux.close_quietly();
        throw;
    }
    if (!qm::usbmux::connect_accepted(reply)) {
        mux.close();
        const Value* number = reply.find("Number");
        const std::string code = number ? py::str(qm::py_plist::from_value(*number)).cast<std::string>() : "None";
        const std::string text = "The iPhone refused a connection to port " + std::to_string(port) + " (code " + code + ").";
        PyErr_SetString(this_module().attr("MuxError").ptr(), text.c_str());
        throw py::error_already_set();
    }
    mux.sock.attr("settimeout")(timeout);
    return mux.sock;
}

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

    m.attr("recv_exact") = py::module_::import("quillmarsh.ios").attr("recv_exact");
    m.attr("PLIST_VERSION") = qm::usbmux::kPlistVersion;
    m.attr("PLIST_MESSAGE") = qm::usbmux::kPlistMessage;
    register_device(m);
    register_exceptions(m);

    py::class_<Mux>(m, "_Mux", "One open connection to the usbmux daemon.")
        .def(py::init<double>(), py::arg("timeout") = kQueryTimeout)
        .def_readwrite("sock", &Mux::sock)
        .def_readwrite("tag", &Mux::tag)
        .def("request", &Mux::request, py::arg("message"))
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
