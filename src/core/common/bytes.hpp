#pragma once
// Fixed-width integers in either byte order, read from or written to byte strings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::bytes {

template <typename T>
T read_le(const unsigned char* p) {
    T v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
    return v;
}

template <typename T>
T read_be(const unsigned char* p) {
    T v = 0;
    // For a 16-bit T, bytes 12 34 give 0x12, then 0x1200 | 0x34 = 0x1234.
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
    return v;
}

template <typename T>
void append_le(std::string& out, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
}

template <typename T>
void append_be(std::string& out, T v) {
    for (std::size_t i = sizeof(T); i-- > 0;)
        out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
}

// The bytes of a text as the unsigned bytes C libraries take.
inline const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace qm::bytes
