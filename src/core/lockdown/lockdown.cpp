/*
 * Frames lockdown requests and checks two values from the phone's replies before use: the length
 * head and the service port.
 */
#include "core/lockdown/lockdown.hpp"

#include <limits>

#include "core/common/bytes.hpp"
#include "core/common/errors.hpp"

namespace qm::lockdown {

using plist::Value;

std::string encode_request(const Value& message) {
    if (!message.is(Value::Kind::Dict)) throw PlistValueError("a lockdown request must be a dictionary");
    Value body = Value::make_dict();
    body.set("Label", Value::make_string(kLabel));
    for (std::size_t i = 0; i < message.keys.size(); ++i) body.set(message.keys[i], message.items[i]);
    const std::string xml = plist::to_xml(body);
    if (xml.size() > std::numeric_limits<std::uint32_t>::max())
        throw PlistValueError("lockdown request too large for its 32-bit length");
    std::string out;
    out.reserve(kLengthSize + xml.size());
    // The length leaves out the head itself: 300 bytes of XML get the head 00 00 01 2C and make a
    // frame of 304 bytes.
    bytes::append_be(out, static_cast<std::uint32_t>(xml.size()));
    out += xml;
    return out;
}

std::uint32_t reply_length(std::string_view head) {
    // Comes before the read, since read_be receives only a pointer and cannot see how many bytes
    // lie behind it.
    if (head.size() != kLengthSize) throw ProtocolError("The lockdown reply head is not 4 bytes long.");
    return bytes::read_be<std::uint32_t>(reinterpret_cast<const unsigned char*>(head.data()));
}

std::uint16_t service_port(std::optional<std::int64_t> port) {
    // Compared as 64-bit values before narrowing, since 65536 cast to 16 bits would come out as
    // port 0.
    if (!port || *port < 0 || *port > std::numeric_limits<std::uint16_t>::max())
        throw ProtocolError(
            "The phone's StartService reply names no port: its Port is not a whole number from 0 to 65535.");
    return static_cast<std::uint16_t>(*port);
}

}  // namespace qm::lockdown
