#pragma once
// A protection that takes no context of its own (DPAPI, given no entropy) is handed the data
// behind its context: the context's length in four bytes, little-endian, then the context. On
// the way back the context is compared, so bytes protected under one name do not come back
// under another.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/errors.hpp"

namespace qm::protect {

inline std::string with_context(std::string_view data, std::string_view context) {
    if (context.size() > UINT32_MAX) throw CryptoError("The name to protect data under is too long.");
    const auto n = static_cast<std::uint32_t>(context.size());
    std::string framed{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    framed.append(context);
    framed.append(data);
    return framed;
}

// Throws CryptoError when the bytes carry another context or are too short for one.
inline std::string without_context(std::string_view framed, std::string_view context) {
    const auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(framed[i])}; };
    if (framed.size() < 4) throw CryptoError("The protected bytes are too short.");
    const std::size_t n = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    if (framed.size() - 4 < n || framed.substr(4, n) != context)
        throw CryptoError("The protected bytes were protected under another name.");
    return std::string(framed.substr(4 + n));
}

}  // namespace qm::protect
