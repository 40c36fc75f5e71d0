/*
 * Runs the pairing conversation with a phone. pair reads the phone's public key, has certificates
 * made for it, and sends the same Pair request on a new connection each round until attempt
 * returns a reply. The private keys join the record only after that reply, so they are not part of
 * what is sent. The finished record goes to the module's save, and helpers are looked up through
 * global at each use.
 */
#include <string>
#include <string_view>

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
    try {
        // The result is taken while the connection is open. If close itself fails, the handler
        // below closes quietly and passes that error on.
        auto result = body(client);
        client.attr("close")();
        return result;
    } catch (...) {
        py_stream::close_quietly(client);
        throw;
    }
}

bool is_lockdown_error(py::error_already_set& e) { return e.matches(global("LockdownError")); }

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
            const std::string code = py::str(e.value().attr("code"));
            const std::string_view word = pairing::report_for(code);
            // A code without a word to report is final: the phone's own error goes up and ends the
            // loop in pair.
            if (word.empty()) throw;
            report(text(word));
            return py::none();
        }
    });
}

py::dict pair(py::object device, py::object report, double wait, double limit, py::object stop) {
    const PhoneValues phone = read_phone_values(device);
    if (phone.public_key.is_none() || !truthy(phone.public_key))
        raise_instance(global("LockdownError")(text(pairing::kNoPublicKeyCode)));
    const py::str buid = system_buid();
    py::dict made = global("make_certificates")(phone.public_key);

    py::dict pair_record;
    for (const char* key : {"DeviceCertificate", "HostCertificate", "RootCertificate"}) pair_record[key] = made[key];
    // Drawn once before the loop, so each retry and the saved record name the same host.
    pair_record["HostID"] = text(pairing::random_uuid());
    pair_record["SystemBUID"] = buid;
    py::dict options;
    options["ExtendedPairingErrors"] = true;
    py::dict request;
    request["Request"] = "Pair";
    request["PairRecord"] = pair_record;
    request["ProtocolVersion"] = "2";
    request["PairingOptions"] = options;

    // The limit is tested after an attempt, so even a limit of 0 asks once. The total can run
    // over: with limit 300 and wait 1, an attempt that ends at 299.5 seconds is followed by
    // another that starts at 300.5.
    const double deadline = monotonic() + limit;
    py::object reply;
    for (;;) {
        // Looked at between attempts only, so a stop set during the sleep takes effect once wait
        // seconds are over.
        if (!stop.is_none() && truthy(stop.attr("is_set")())) raise_timeout("Stopped asking the iPhone.");
        reply = attempt(device, request, report);
        if (!reply.is_none()) break;
        if (monotonic() > deadline) raise_timeout("Nobody answered the Trust question on the iPhone.");
        global("time").attr("sleep")(wait);
    }

    // A copy, so that the private keys added below do not appear in pair_record, which the request
    // still refers to.
    py::dict record = pair_record.attr("copy")();
    record["HostPrivateKey"] = made["HostPrivateKey"];
    record["RootPrivateKey"] = made["RootPrivateKey"];
    // Optional entries are left out when absent, since a property list has no null to store for
    // them.
    if (!phone.wifi_address.is_none() && truthy(phone.wifi_address)) record["WiFiMACAddress"] = phone.wifi_address;
    py::object escrow = reply.attr("get")("EscrowBag");
    if (!escrow.is_none() && truthy(escrow)) record["EscrowBag"] = escrow;
    // Saved before returning: when saving fails the caller gets the error and no record, although
    // the phone has already accepted.
    global("save")(device.attr("udid"), record);
    return record;
}

}  // namespace

void register_trust(py::module_ m) {
    m.attr("ASKING") = text(pairing::kAskingCode);
    m.attr("LOCKED") = text(pairing::kLockedCode);
    m.attr("DENIED") = text(pairing::kDeniedCode);
    // A callable that does nothing, so attempt can call report without testing for None.
    py::cpp_function no_report([](py::object) {}, py::arg("state"));
    m.def("pair", &pair, py::arg("device"), py::arg("report") = no_report, py::arg("wait") = 1.0,
          py::arg("limit") = 300.0, py::arg("stop") = py::none(),
          "pair(device, report=<nothing>, wait=1.0, limit=300.0, stop=None)\n"
          "\n"
          "Make the phone ask its owner \"Trust This Computer?\" and keep asking on new connections while\n"
          "the question is open (report hears \"asking\" or \"locked\" each time, then wait seconds pass),\n"
          "until it is answered, limit seconds have passed or stop is set. Saves and returns the new\n"
          "pairing record. Raises LockdownError (\"UserDeniedPairing\" for Don't Trust, \"NoDevicePublicKey\"),\n"
          "TimeoutError, and the failures of the connection and of saving.");
}

}  // namespace qm::py_pairing
