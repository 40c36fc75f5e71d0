#include "core/carve/walkers.hpp"

#include <cstring>

#include "core/common/bytes.hpp"

namespace qm::carve {

namespace {

constexpr std::size_t kPngChunkOverhead = 12;  // length, type, CRC

bool is_restart(std::uint8_t marker) { return marker >= 0xD0 && marker <= 0xD7; }

}  // namespace

std::size_t find(Bytes buf, std::size_t from, std::size_t to, const std::uint8_t* needle, std::size_t needle_size) {
    if (to > buf.size) to = buf.size;
    if (needle_size == 0) return from <= to ? from : kNone;
    // memchr for the first byte, then a compare: the same speed as memmem on these short
    // needles, and available everywhere.
    while (from < to && to - from >= needle_size) {
        const void* hit = std::memchr(buf.data + from, needle[0], to - from - needle_size + 1);
        if (!hit) return kNone;
        const std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buf.data);
        if (std::memcmp(buf.data + at + 1, needle + 1, needle_size - 1) == 0) return at;
        from = at + 1;
    }
    return kNone;
}

std::size_t jpeg_end(Bytes buf, std::size_t start, std::size_t limit, Budget& budget) {
    if (limit > buf.size) limit = buf.size;
    const std::uint8_t* b = buf.data;
    std::size_t i = start + 2;  // the signature's third byte opens the first marker
    while (i <= limit && limit - i >= 2) {
        if (!budget.spend()) return kNone;
        if (b[i] != 0xFF) return kNone;
        const std::uint8_t marker = b[i + 1];
        if (marker == 0xFF) {  // fill byte
            i += 1;
            continue;
        }
        if (marker == 0xD9) return i + 2;
        if (limit - i < 4) return kNone;
        if (marker == 0xD8) return kNone;
        if (is_restart(marker) || marker == 0x01) {  // no length field
            i += 2;
            continue;
        }
        const std::size_t length = qm::bytes::read_be<std::uint16_t>(b + i + 2);
        if (length < 2) return kNone;
        i += 2 + length;
        if (marker != 0xDA) continue;
        // Entropy-coded data after the start-of-scan header: hop from FF to FF.
        for (;;) {
            if (!budget.spend()) return kNone;
            static constexpr std::uint8_t kFF = 0xFF;
            const std::size_t j = find(buf, i, limit, &kFF, 1);
            if (j == kNone || j + 1 >= limit) return kNone;
            const std::uint8_t nxt = b[j + 1];
            if (nxt == 0x00 || is_restart(nxt)) {
                i = j + 2;
            } else if (nxt == 0xFF) {
                i = j + 1;
            } else {
                i = j;
                break;
            }
        }
    }
    return kNone;
}

std::size_t png_end(Bytes buf, std::size_t start, std::size_t limit, Budget& budget) {
    if (limit > buf.size) limit = buf.size;
    const std::uint8_t* b = buf.data;
    std::size_t i = start + sizeof kPngSignature;
    while (i <= limit && limit - i >= kPngChunkOverhead) {
        if (!budget.spend()) return kNone;
        const std::size_t length = qm::bytes::read_be<std::uint32_t>(b + i);
        if (length > limit) return kNone;
        const bool iend = std::memcmp(b + i + 4, "IEND", 4) == 0;
        i += kPngChunkOverhead + length;  // cannot wrap: both terms are at most the buffer size
        if (iend) return i <= limit ? i : kNone;
    }
    return kNone;
}

}  // namespace qm::carve
