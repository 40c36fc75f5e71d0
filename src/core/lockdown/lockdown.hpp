#pragma once
// The phone's lockdown protocol: every message is a 4-byte big-endian length and a property
// list. This side builds request frames and reads reply lengths; the socket work belongs to
// the caller.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/plist/plist.hpp"

namespace qm::lockdown {

inline constexpr std::uint16_t kPort = 62078;
inline constexpr std::size_t kLengthSize = 4;
inline constexpr const char* kLabel = "Lumenhatch";  // names this client in the phone's log

// The frame of one request: "Label" first, then the message's own keys (its own "Label"
// replacing the default), as XML with sorted keys behind the length. Throws PlistValueError
// for a message that is not a dictionary or does not fit the frame.
std::string encode_request(const plist::Value& message);

// The body length announced by a reply's 4-byte head. Throws ProtocolError for another size.
std::uint32_t reply_length(std::string_view head);

// The port a StartService reply's "Port" names, given that value when it is an integer (nothing
// for any other kind). Throws ProtocolError for no integer or one outside 0 to 65535: the value
// is the phone's, so a bad one is a broken reply rather than a caller's mistake.
std::uint16_t service_port(std::optional<std::int64_t> port);

}  // namespace qm::lockdown
