#pragma once
// Small measures of a picture: a 64-bit difference hash that survives a change of size, the
// distance between two hashes, and a test for a picture of nearly one colour.
#include <cstddef>
#include <cstdint>

namespace qm::thumbs {

// Interleaved 8-bit samples: `bands` a pixel, pixels row by row from the top left.
struct PixelView {
    const unsigned char* data = nullptr;
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t bands = 0;
};

// Grey (1 band), RGB (3) or RGBA (4, alpha ignored) to BT.601 grey, resampled to 9 x 8 with
// Lanczos-3, one bit a pair of horizontal neighbours: set when the right one is brighter.
// Throws std::invalid_argument for another band count or a picture without pixels.
std::uint64_t dhash(const PixelView& picture);

// Whether the standard deviation of all samples together is under 2. Throws
// std::invalid_argument for a picture without pixels or bands.
bool is_blank(const PixelView& picture);

int hamming(std::uint64_t a, std::uint64_t b);

}  // namespace qm::thumbs
