/*
 * Turns socket addresses, requests and replies of the usbmux protocol into values and back,
 * without doing any I/O or keeping state between calls. A request dictionary goes through
 * encode_request, which frames it for sending. The first 16 bytes of the answer go to
 * reply_body_length, which tells the caller how much more to read, and the parsed body then goes
 * to the reader for that kind of reply. A device_id found by devices_from_reply is what
 * connect_request takes, and connect_accepted judges the answer to it. Replies of the wrong shape
 * mostly throw ProtocolError, while absent parts give an empty result.
 */
#include "core/usbmux/usbmux.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "core/common/bytes.hpp"
#include "core/common/errors.hpp"

namespace qm::usbmux {

using plist::Value;

Endpoint platform_endpoint(bool windows) {
    Endpoint e;
    if (windows) {
        e.kind = Endpoint::Kind::Tcp;
        e.host = "127.0.0.1";
        e.port = 27015;
    } else {
        e.kind = Endpoint::Kind::Unix;
        e.path = "/var/run/usbmuxd";
    }
    return e;
}

Endpoint parse_endpoint(std::string_view address) {
    Endpoint e;
    constexpr std::string_view unix_prefix = "UNIX:";
    if (address.substr(0, unix_prefix.size()) == unix_prefix) {
        e.kind = Endpoint::Kind::Unix;
        e.path = std::string(address.substr(unix_prefix.size()));
        // A bare "UNIX:" falls through to the throw below; it is not retried as a host named UNIX.
        if (!e.path.empty()) return e;
    } else if (const auto colon = address.rfind(':'); colon != std::string_view::npos && colon > 0) {
        // Splitting at the last colon lets the host contain colons itself: "[::1]:27015" gives
        // host "[::1]", brackets kept, and port 27015.
        const std::string_view port = address.substr(colon + 1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The whole text after the colon must be digits: "80x" stops before the end, and an empty
        // or overflowing number sets ec.
        if (ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535) {
            e.kind = Endpoint::Kind::Tcp;
            e.host = std::string(address.substr(0, colon));
            e.port = static_cast<std::uint16_t>(value);
            return e;
        }
    }
    throw std::invalid_argument("USBMUXD_SOCKET_ADDRESS must be UNIX:/path/to/socket or HOST:PORT, not '" +
                                std::string(address) + "'.");
}

std::string encode_request(const Value& message, std::uint32_t tag) {
    Value body = Value::make_dict();
    body.set("ClientVersionString", Value::make_string(kProgName));
    body.set("ProgName", Value::make_string(kProgName));
    body.set("kLibUSBMuxVersion", Value::make_integer(kLibUsbmuxVersion));
    for (std::size_t i = 0; i < message.keys.size(); ++i) body.set(message.keys[i], message.items[i]);
    const std::string xml = plist::to_xml(body);
    // The 32-bit length field also counts the header, so the sum must not wrap.
    if (xml.size() > UINT32_MAX - kHeaderSize) throw PlistValueError("usbmux request too large");
    std::string out;
    out.reserve(kHeaderSize + xml.size());
    // The XML is built first because the length leads the message: 500 bytes of XML are announced
    // as 516.
    bytes::append_le(out, static_cast<std::uint32_t>(kHeaderSize + xml.size()));
    bytes::append_le(out, kPlistVersion);
    bytes::append_le(out, kPlistMessage);
    bytes::append_le(out, tag);
    out += xml;
    return out;
}

std::uint64_t reply_body_length(std::string_view header) {
    if (header.size() != kHeaderSize) throw ProtocolError("The usbmux reply header is not 16 bytes long.");
    const auto total = bytes::read_le<std::uint32_t>(reinterpret_cast<const unsigned char*>(header.data()));
    if (total < kHeaderSize)
        throw ProtocolError("The usbmux daemon sent a reply whose length (" + std::to_string(total) +
                            ") is shorter than its own 16-byte header.");
    // A total of exactly 16 is valid and means an empty body; the check above keeps this unsigned
    // subtraction from wrapping.
    return total - kHeaderSize;
}

// One malformed entry rejects the whole reply; no partial list is returned.
std::vector<DeviceEntry> devices_from_reply(const Value& reply) {
    std::vector<DeviceEntry> out;
    const Value* list = reply.find("DeviceList");
    if (!list) return out;
    if (!list->is(Value::Kind::Array)) throw ProtocolError("The usbmux daemon sent a DeviceList that is not a list.");
    // Declared outside the loop because props may refer to it; an entry without properties is
    // still listed.
    const Value no_properties = Value::make_dict();
    for (const Value& entry : list->items) {
        if (!entry.is(Value::Kind::Dict))
            throw ProtocolError("The usbmux daemon sent a device entry that is not a dictionary.");
        const Value* found = entry.find("Properties");
        const Value& props = found ? *found : no_properties;
        if (!props.is(Value::Kind::Dict))
            throw ProtocolError("The usbmux daemon sent device properties that are not a dictionary.");
        DeviceEntry d;
        // The order is the preference; a key whose value is not truthy is passed over for the
        // next.
        for (const char* key : {"SerialNumber", "UDID", "USBSerialNumber"}) {
            if (const Value* v = props.find(key); v && v->truthy()) {
                d.udid = *v;
                break;
            }
        }
        // The DeviceID among the properties wins over the entry's own; with neither, device_id
        // stays unset.
        if (const Value* id = props.find("DeviceID")) d.device_id = *id;
        else if (const Value* own = entry.find("DeviceID")) d.device_id = *own;
        if (const Value* c = props.find("ConnectionType")) d.connection = *c;
        d.keys = props.keys;
        std::sort(d.keys.begin(), d.keys.end());  // UTF-8 byte order is code-point order
        out.push_back(std::move(d));
    }
    return out;
}

std::optional<Value> pair_record_from_reply(const Value& reply) {
    const Value* data = reply.find("PairRecordData");
    if (!data || !data->truthy()) return std::nullopt;
    // The record is itself a serialised property list, taken from the bytes of either kind and
    // parsed a second time.
    if (!data->is(Value::Kind::Data) && !data->is(Value::Kind::String))
        throw ProtocolError("The usbmux daemon sent PairRecordData that is not data.");
    return plist::parse(data->bytes, plist::Limits::peer_reply());
}

Value connect_request(const Value& device_id, long long port) {
    // Checked before narrowing, since 65536 would otherwise become port 0.
    if (port < 0 || port > 65535) throw std::out_of_range("port must be between 0 and 65535.");
    const auto p = static_cast<std::uint16_t>(port);
    // "PortNumber" goes in network byte order, read back by the daemon as a host integer.
    const auto swapped = static_cast<std::uint16_t>((p >> 8) | (p << 8));
    Value m = Value::make_dict();
    m.set("MessageType", Value::make_string("Connect"));
    m.set("DeviceID", device_id);
    // Port 62078 (0xF27E) is sent as 32498 (0x7EF2).
    m.set("PortNumber", Value::make_integer(swapped));
    return m;
}

bool connect_accepted(const Value& reply) {
    const Value* n = reply.find("Number");
    if (!n) return false;
    // Only numeric kinds can accept, so a falsy value of another kind is not mistaken for zero.
    switch (n->kind) {
        case Value::Kind::Integer:
        case Value::Kind::Real:
        case Value::Kind::Bool: return !n->truthy();
        default: return false;
    }
}

}  // namespace qm::usbmux
