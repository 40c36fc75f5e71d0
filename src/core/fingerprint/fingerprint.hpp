#pragma once
// Small measures of a picture: a 64-bit difference hash that survives a change of size, the
// distance between two hashes, and a test for a picture of nearly one colour. The hash and the
// test also take a picture a strip of rows at a time, so that a caller who holds the pixels in
// pieces never joins them.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::fingerprint {

// Interleaved 8-bit samples, pixels row by row from the top left, rows back to back: `bands`
// samples that count a pixel, `pixel_bytes` (at least `bands`) from one pixel to the next,
// since some layouts pad a pixel (Pillow keeps RGB in 4 bytes).
struct PixelView {
    const unsigned char* data = nullptr;
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t bands = 0;
    std::size_t pixel_bytes = 0;
};

// Grey (1 band), RGB (3) or RGBA (4, alpha ignored) to BT.601 grey, resampled to 9 x 8 with
// Lanczos-3, one bit a pair of horizontal neighbours: set when the right one is brighter.
class DifferenceHash {
public:
    // Throws std::invalid_argument for another band count or a picture without pixels.
    DifferenceHash(std::size_t width, std::size_t height, std::size_t bands);
    // The next rows of the picture, top to bottom. Throws std::invalid_argument for a strip of
    // another width or band count, or rows beyond the picture's height.
    void add(const PixelView& strip);
    // Throws std::logic_error until every row has been added.
    std::uint64_t value() const;

private:
    std::size_t width_, height_, bands_;
    std::size_t next_row_ = 0;
    // Output row i takes source rows from row_first_[i] on, with the weights row_weights_[i].
    std::vector<std::size_t> row_first_;
    std::vector<std::vector<double>> row_weights_;
    std::vector<double> down_;  // the 8 output rows at the source width
};

std::uint64_t dhash(const PixelView& picture);

// Whether the standard deviation of all samples together is under 2.
class BlankTest {
public:
    explicit BlankTest(std::size_t bands);
    // More pixels, in any order. Throws std::invalid_argument for a strip of another band count.
    void add(const PixelView& strip);
    // Throws std::invalid_argument for a picture without pixels or bands.
    bool value() const;

private:
    std::size_t pixels_ = 0;
    std::vector<std::uint64_t> sums_, squares_;
};

bool is_blank(const PixelView& picture);

int hamming(std::uint64_t a, std::uint64_t b);

namespace detail {
// One row of BT.601 grey, 0.299 R + 0.587 G + 0.114 B to the nearest integer, exactly, as
// doubles; one band is taken as it is. Exposed for its test over every colour.
void grey_row(const unsigned char* p, std::size_t width, std::size_t bands, std::size_t pixel_bytes, double* out);
}  // namespace detail

}  // namespace qm::fingerprint
