// pair: the Trust request, asked over lockdown's Pair until the owner answers, then the record
// kept in the store.
#include <cmath>
#include <string>
#include <string_view>

#include "bindings/common/arguments.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/stream.hpp"
#include "bindings/pairing/register.hpp"
#include "core/pairing/certificates.hpp"
#include "core/pairing/states.hpp"

namespace py = pybind11;

namespace qm::py_pairing {

namespace {

using py_convert::truthy;
using py_errors::raise_instance;

[[noreturn]] void raise_timeout(const char* message) { py_errors::raise_text(PyExc_TimeoutError, message); }

// Runs `body` on a new lockdown connection without a record, closed on every path.
template <class Body>
auto with_client(py::handle device, Body body) {
    py::object client = global("Lockdown")(device);
    auto result = py_stream::closed_on_failure(client, [&] { return body(client); });
    client.attr("close")();
    return result;
}

bool is_lockdown_error(py::error_already_set& e) { return e.matches(global("LockdownError")); }

// A number of seconds: anything float() takes, but NaN, which no clock ever passes.
double seconds_arg(const py::object& obj, const char* what) {
    const double seconds = PyFloat_AsDouble(obj.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        py_convert::raise_wrong_type(obj, what, "a number of seconds");
    }
    if (std::isnan(seconds)) throw py::value_error(std::string(what) + " must be a number of seconds, not NaN");
    return seconds;
}

struct PhoneValues {
    py::object public_key, wifi_address;
};

// Both values come over one connection. Only the Wi-Fi address may be missing; a failure to read
// the public key ends the pairing.
PhoneValues read_phone_values(py::handle device) {
    return with_client(device, [](py::object& client) {
        PhoneValues v;
        v.public_key = client.attr("get_value")(py::arg("key") = "DevicePublicKey");
        try {
            v.wifi_address = client.attr("get_value")(py::arg("key") = "WiFiAddress");
        } catch (py::error_already_set& e) {
            if (!is_lockdown_error(e)) throw;
            v.wifi_address = py::none();  // a phone without Wi-Fi answers MissingValue
        }
        return v;
    });
}

// Falls back to a random UUID when the daemon fails with MuxError or has no ID. The fallback
// differs on each call, so pair asks once and uses the answer for every attempt and for the saved
// record.
py::str system_buid() {
    py::object buid;
    try {
        buid = global("read_buid")();
    } catch (py::error_already_set& e) {
        if (!e.matches(global("MuxError"))) throw;
        buid = py::none();
    }
    if (!buid.is_none() && truthy(buid)) return buid;
    return text(pairing::random_uuid());
}

// One Pair attempt: the reply when the phone accepted, none while its question stays open.
py::object attempt(py::handle device, const py::dict& request, py::handle report) {
    return with_client(device, [&](py::object& client) -> py::object {
        try {
            return client.attr("request")(request);
        } catch (py::error_already_set& e) {
            if (!is_lockdown_error(e)) throw;
            const std::string_view word = pairing::report_for(code_of(e));
            if (word.empty()) throw;
            report(text(word));
            return py::none();
        }
    });
}

py::dict pair(const py::object& device, const py::object& report, const py::object& wait_arg,
              const py::object& limit_arg, const py::object& stop) {
    const py::object udid = device_udid(device);
    if (!PyCallable_Check(report.ptr())) py_convert::raise_wrong_type(report, "report", "callable");
    const double wait = seconds_arg(wait_arg, "wait");
    const double limit = seconds_arg(limit_arg, "limit");

    const PhoneValues phone = read_phone_values(device);
    if (phone.public_key.is_none() || !truthy(phone.public_key))
        raise_instance(global("LockdownError")(text(pairing::kNoPublicKeyCode)));
    const py::str buid = system_buid();
    py::dict made = global("make_certificates")(phone.public_key);

    py::dict pair_record;
    for (const char* key : {"DeviceCertificate", "HostCertificate", "RootCertificate"}) pair_record[key] = made[key];
    pair_record["HostID"] = text(pairing::random_uuid());
    pair_record["SystemBUID"] = buid;
    py::dict options;
    options["ExtendedPairingErrors"] = true;
    py::dict request;
    request["Request"] = "Pair";
    request["PairRecord"] = pair_record;
    request["ProtocolVersion"] = "2";
    request["PairingOptions"] = options;

    const double deadline = monotonic() + limit;
    py::object reply;
    for (;;) {
        if (!stop.is_none() && truthy(stop.attr("is_set")())) raise_timeout("Stopped asking the iPhone.");
        reply = attempt(device, request, report);
        if (!reply.is_none()) break;
        if (monotonic() > deadline) raise_timeout("Nobody answered the Trust question on the iPhone.");
        global("time").attr("sleep")(wait);
    }

    py::dict record = pair_record.attr("copy")();
    record["HostPrivateKey"] = made["HostPrivateKey"];
    record["RootPrivateKey"] = made["RootPrivateKey"];
    if (!phone.wifi_address.is_none() && truthy(phone.wifi_address)) record["WiFiMACAddress"] = phone.wifi_address;
    py::object escrow = reply.attr("get")("EscrowBag");
    if (!escrow.is_none() && truthy(escrow)) record["EscrowBag"] = escrow;
    global("save")(udid, record);
    return record;
}

}  // namespace

py::object device_udid(const py::object& device) {
    py::object udid = device.attr("udid");
    py_convert::text_arg(udid, "device.udid");
    const py::object id = device.attr("device_id");
    if (!PyLong_Check(id.ptr()) || PyBool_Check(id.ptr())) py_convert::raise_wrong_type(id, "device.device_id", "int");
    return udid;
}

std::string code_of(py::error_already_set& e) {
    const py::object code = e.value().attr("code");
    if (!PyUnicode_Check(code.ptr())) return {};
    return std::string(py_convert::encodable_utf8(code).value_or(std::string_view()));
}

void register_trust(py::module_ m) {
    m.attr("ASKING") = text(pairing::kAskingCode);
    m.attr("LOCKED") = text(pairing::kLockedCode);
    m.attr("DENIED") = text(pairing::kDeniedCode);
    py::cpp_function no_report([](py::object) {}, py::arg("state"));
    py_arguments::def(
        m, "pair",
        {{"device"},
         {"report", no_report},
         {"wait", py::float_(1.0)},
         {"limit", py::float_(300.0)},
         {"stop", py::none()}},
        &pair,
        "pair(device, report=<nothing>, wait=1.0, limit=300.0, stop=None)\n"
        "\n"
        "Make the phone ask its owner \"Trust This Computer?\" and keep asking on new connections while\n"
        "the question is open (report hears \"asking\" or \"locked\" each time, then wait seconds pass),\n"
        "until it is answered, limit seconds have passed or stop is set. Saves and returns the new\n"
        "pairing record. Raises TypeError or ValueError, before the phone is asked, for a device whose\n"
        "udid is no text that can be stored or whose device_id is no int; LockdownError\n"
        "(\"UserDeniedPairing\" for Don't Trust, \"NoDevicePublicKey\"), TimeoutError, and the failures\n"
        "of the connection and of saving.");
}

}  // namespace qm::py_pairing
