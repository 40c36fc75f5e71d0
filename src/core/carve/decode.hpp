#pragma once
// The decoding test of a carved candidate: a full decode with libjpeg-turbo or libpng.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qm::carve {

struct Dims {
    std::uint32_t width;
    std::uint32_t height;
};

// The picture's size when `data` is a JPEG or PNG file whose every pixel row decodes, whose
// header gives at most `max_pixels` pixels (tested before any pixel is decoded) and whose
// smaller side is at least `min_side`; otherwise nothing. The decoders' warnings about corrupt
// data do not reject a picture; their fatal errors do. Never throws for bad data. When
// `abandon` is given and becomes true, the decoding stops soon and gives nothing.
std::optional<Dims> decodes(const std::uint8_t* data, std::size_t size, std::int64_t min_side, std::uint64_t max_pixels,
                            const std::atomic<bool>* abandon = nullptr);

}  // namespace qm::carve
