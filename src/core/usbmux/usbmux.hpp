#pragma once
// Apple's usbmux protocol: a 16-byte little-endian header (total length, protocol version,
// message type, tag) and an XML property list. This side builds requests and reads replies;
// the socket work belongs to the caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plist/plist.hpp"

namespace qm::usbmux {

inline constexpr std::uint32_t kPlistVersion = 1;  // protocol version: property lists
inline constexpr std::uint32_t kPlistMessage = 8;  // message type: property-list message
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr const char* kProgName = "Lumenhatch";
inline constexpr std::int64_t kLibUsbmuxVersion = 3;

struct Endpoint {
    enum class Kind { Unix, Tcp };
    Kind kind = Kind::Unix;
    std::string path;  // Unix
    std::string host;  // TCP
    std::uint16_t port = 0;
};

// Apple Mobile Device Service listens on loopback TCP on Windows; usbmuxd on a Unix socket.
Endpoint platform_endpoint(bool windows);

// The usbmux ecosystem's USBMUXD_SOCKET_ADDRESS: "UNIX:/path" or "HOST:PORT". Throws
// std::invalid_argument when it is neither.
Endpoint parse_endpoint(std::string_view address);

// Header and body of one request: the base keys, overridden by the request's own keys.
std::string encode_request(const plist::Value& message, std::uint32_t tag);

// The body length announced by a reply header. Throws ProtocolError below 16.
std::uint64_t reply_body_length(std::string_view header);

struct DeviceEntry {
    std::optional<plist::Value> device_id;
    std::optional<plist::Value> udid;        // the first identifier that is set, if any
    std::optional<plist::Value> connection;  // ConnectionType, if sent
    std::vector<std::string> keys;           // every property name, sorted
};

// The entries of a ListDevices reply, in the daemon's order (none when it sent no list).
std::vector<DeviceEntry> devices_from_reply(const plist::Value& reply);

// The pairing record inside a ReadPairRecord reply, or nothing when the reply has none.
std::optional<plist::Value> pair_record_from_reply(const plist::Value& reply);

// The Connect request for a device and a phone port. Throws std::out_of_range for a port
// outside 0 to 65535.
plist::Value connect_request(const plist::Value& device_id, long long port);

// Whether a Connect reply accepts: its "Number" is present and zero.
bool connect_accepted(const plist::Value& reply);

}  // namespace qm::usbmux
