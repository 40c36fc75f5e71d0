#pragma once
// Previews stored as ASTC blocks of 4x4 pixels, decoded with Arm's ASTC library into RGB.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/common/errors.hpp"

namespace qm::thumbs {

// Bytes of the RGB picture that `blocks` holds at width x height. Throws
// std::invalid_argument for a side of 0 or too few blocks.
std::size_t rgb_size(std::string_view blocks, std::uint32_t width, std::uint32_t height);

// Decodes the picture into `out` (rgb_size bytes): 8-bit R, G, B a pixel, rows from the top.
// Throws as rgb_size does, and AstcError when the library fails. Each thread keeps one
// decoder context of its own: making one costs milliseconds, and a context is not safe to
// share between threads.
void decode_rgb(std::string_view blocks, std::uint32_t width, std::uint32_t height, unsigned char* out);

}  // namespace qm::thumbs
