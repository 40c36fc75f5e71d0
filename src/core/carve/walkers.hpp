#pragma once
// Structure walkers for JPEG and PNG: from a signature to the offset just past the picture's
// end marker, reading marker and chunk headers only. They decode nothing and check no CRC.
#include <cstddef>
#include <cstdint>
#include <limits>

namespace qm::carve {

// Bytes to search: a view of memory the caller keeps alive for the call.
struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
};

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint8_t kJpegSignature[3] = {0xFF, 0xD8, 0xFF};

// Offset a walk or a search gives when there is none.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Steps shared by every walk of one scan. `left` goes below zero once a step is refused.
struct Budget {
    std::int64_t left;

    bool spend() {
        // Saturates rather than wrapping when someone keeps spending from the lowest value.
        if (left > std::numeric_limits<std::int64_t>::min()) --left;
        return left >= 0;
    }
};

// First offset in [from, to) where `needle` starts, or kNone. `to` is clamped to the buffer.
std::size_t find(Bytes buf, std::size_t from, std::size_t to, const std::uint8_t* needle, std::size_t needle_size);

// `start` is the offset of FF D8 FF, `limit` an exclusive end not beyond the buffer. The result
// is the offset just after the end-of-image marker, or kNone.
std::size_t jpeg_end(Bytes buf, std::size_t start, std::size_t limit, Budget& budget);

// `start` is the offset of the 8-byte PNG signature. The result is the offset just after the
// IEND chunk's CRC, or kNone.
std::size_t png_end(Bytes buf, std::size_t start, std::size_t limit, Budget& budget);

}  // namespace qm::carve
