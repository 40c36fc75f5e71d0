#include "core/fingerprint/fingerprint.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <stdexcept>
#include <utility>

// Every x86-64 processor has SSE2; elsewhere, or built with QM_PLAIN_LOOPS (as one of the
// tests is), plain loops do the same arithmetic in the same order.
#if !defined(QM_PLAIN_LOOPS) && (defined(__SSE2__) || defined(_M_X64))
#define QM_THUMBS_SSE2 1
#include <emmintrin.h>
#endif

namespace qm::fingerprint {
namespace {

constexpr std::size_t kHashWidth = 9;
constexpr std::size_t kHashHeight = 8;
constexpr double kLobes = 3.0;
constexpr double kPi = 3.14159265358979323846;

// The long pass goes a tile of columns across a block of rows at a time, so that the tile's
// grey values and its part of the 8 output rows stay in the first-level cache, and the block's
// pixels in the second.
constexpr std::size_t kTileColumns = 256;
constexpr std::size_t kBlockBytes = 256 * 1024;

double sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= kPi;
    return std::sin(x) / x;
}

double lanczos(double x) { return std::fabs(x) < kLobes ? sinc(x) * sinc(x / kLobes) : 0.0; }

// The weights of every output pixel of one direction, normalised to sum to 1.
struct Filter {
    std::vector<std::size_t> first;  // first source pixel of each output pixel
    std::vector<std::vector<double>> weights;
};

Filter make_filter(std::size_t in, std::size_t out) {
    const double scale = static_cast<double>(in) / static_cast<double>(out);
    // When shrinking, the kernel is stretched so that every source pixel takes part.
    const double stretch = std::max(scale, 1.0);
    const double support = kLobes * stretch;
    Filter f;
    for (std::size_t x = 0; x < out; ++x) {
        const double centre = (static_cast<double>(x) + 0.5) * scale;
        // Source pixel j (centre j + 0.5) within the support on either side.
        const double lo = std::max(std::floor(centre - support - 0.5), 0.0);
        const double hi = std::min(std::ceil(centre + support - 0.5), static_cast<double>(in - 1));
        const auto j0 = static_cast<std::size_t>(lo);
        const auto j1 = static_cast<std::size_t>(hi);
        std::vector<double> w;
        double sum = 0.0;
        for (std::size_t j = j0; j <= j1; ++j) {
            w.push_back(lanczos((static_cast<double>(j) + 0.5 - centre) / stretch));
            sum += w.back();
        }
        for (auto& v : w) v /= sum;
        f.first.push_back(j0);
        f.weights.push_back(std::move(w));
    }
    return f;
}

// A direction already at its size is left alone: each output pixel is its own source pixel.
Filter same_size_filter(std::size_t n) {
    Filter f;
    for (std::size_t i = 0; i < n; ++i) {
        f.first.push_back(i);
        f.weights.push_back({1.0});
    }
    return f;
}

// acc += weight * row, four at a time so that the compiler can pair them.
void add_scaled_plain(double* acc, const double* row, double weight, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        acc[i] += weight * row[i];
        acc[i + 1] += weight * row[i + 1];
        acc[i + 2] += weight * row[i + 2];
        acc[i + 3] += weight * row[i + 3];
    }
    for (; i < n; ++i) acc[i] += weight * row[i];
}

// Samples become doubles through a table, which is quicker than converting each.
void grey_row_plain(const unsigned char* p, std::size_t width, std::size_t bands, std::size_t pixel_bytes,
                    double* out) {
    static const auto as_double = [] {
        std::array<double, 256> t{};
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<double>(i);
        return t;
    }();
    if (bands == 1) {
        for (std::size_t x = 0; x < width; ++x, p += pixel_bytes) out[x] = as_double[*p];
        return;
    }
    for (std::size_t x = 0; x < width; ++x, p += pixel_bytes)
        out[x] = as_double[(299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u];
}

#if QM_THUMBS_SSE2

// Four 32-bit integers as four doubles, into out[0..3].
void store_as_doubles(__m128i v, double* out) {
    _mm_storeu_pd(out, _mm_cvtepi32_pd(v));
    _mm_storeu_pd(out + 2, _mm_cvtepi32_pd(_mm_srli_si128(v, 8)));
}

// 299 R + 587 G + 114 B + 500 of four pixels of 4 bytes (the fourth ignored), as 32-bit lanes.
__m128i weighted_sums(__m128i pixels) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i weights = _mm_setr_epi16(299, 587, 114, 0, 299, 587, 114, 0);
    // Each pixel gives two lanes, 299 R + 587 G and 114 B; the even and odd lanes are added.
    const __m128 first = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpacklo_epi8(pixels, zero), weights));
    const __m128 second = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpackhi_epi8(pixels, zero), weights));
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi32(_mm_add_epi32(even, odd), _mm_set1_epi32(500));
}

// Four pixels of 3 bytes, from the first 12 of 16, spread to 4 bytes each (the fourth byte is
// the next pixel's, which the weights ignore).
__m128i spread(__m128i packed) {
    const __m128i lane1 = _mm_setr_epi32(0, -1, 0, 0), lane2 = _mm_setr_epi32(0, 0, -1, 0);
    const __m128i lane3 = _mm_setr_epi32(0, 0, 0, -1), lane0 = _mm_setr_epi32(-1, 0, 0, 0);
    return _mm_or_si128(
        _mm_or_si128(_mm_and_si128(packed, lane0), _mm_and_si128(_mm_slli_si128(packed, 1), lane1)),
        _mm_or_si128(_mm_and_si128(_mm_slli_si128(packed, 2), lane2), _mm_and_si128(_mm_slli_si128(packed, 3), lane3)));
}

// Eight greys from the weighted sums of eight pixels: sum / 1000 as (sum / 8) / 125, since the
// eighths fit 16 bits (at most 31937), where multiplying by 33555 / 2^22 divides by 125 exactly.
void store_greys(__m128i first, __m128i second, double* out) {
    const __m128i by_125 = _mm_set1_epi16(static_cast<short>(33555 - 65536));
    const __m128i eighths = _mm_packs_epi32(_mm_srli_epi32(first, 3), _mm_srli_epi32(second, 3));
    const __m128i grey = _mm_srli_epi16(_mm_mulhi_epu16(eighths, by_125), 6);
    store_as_doubles(_mm_unpacklo_epi16(grey, _mm_setzero_si128()), out);
    store_as_doubles(_mm_unpackhi_epi16(grey, _mm_setzero_si128()), out + 4);
}

__m128i load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

void grey_row(const unsigned char* p, std::size_t width, std::size_t bands, std::size_t pixel_bytes, double* out) {
    const __m128i zero = _mm_setzero_si128();
    std::size_t x = 0;
    if (pixel_bytes == 4 && bands >= 3) {
        for (; x + 8 <= width; x += 8, p += 32)
            store_greys(weighted_sums(load(p)), weighted_sums(load(p + 16)), out + x);
    } else if (pixel_bytes == 3 && bands == 3) {
        // The second load reads 16 bytes from the 13th: two pixels beyond the eight.
        for (; x + 10 <= width; x += 8, p += 24)
            store_greys(weighted_sums(spread(load(p))), weighted_sums(spread(load(p + 12))), out + x);
    } else if (pixel_bytes == 1) {
        for (; x + 16 <= width; x += 16, p += 16) {
            const __m128i v = load(p);
            const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
            store_as_doubles(_mm_unpacklo_epi16(lo, zero), out + x);
            store_as_doubles(_mm_unpackhi_epi16(lo, zero), out + x + 4);
            store_as_doubles(_mm_unpacklo_epi16(hi, zero), out + x + 8);
            store_as_doubles(_mm_unpackhi_epi16(hi, zero), out + x + 12);
        }
    }
    grey_row_plain(p, width - x, bands, pixel_bytes, out + x);
}

// Each lane is multiplied and then added, rounded at each step as in the plain loop.
void add_scaled(double* acc, const double* row, double weight, std::size_t n) {
    const __m128d w = _mm_set1_pd(weight);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_pd(acc + i, _mm_add_pd(_mm_loadu_pd(acc + i), _mm_mul_pd(w, _mm_loadu_pd(row + i))));
        _mm_storeu_pd(acc + i + 2, _mm_add_pd(_mm_loadu_pd(acc + i + 2), _mm_mul_pd(w, _mm_loadu_pd(row + i + 2))));
    }
    add_scaled_plain(acc + i, row + i, weight, n - i);
}

#else

void grey_row(const unsigned char* p, std::size_t width, std::size_t bands, std::size_t pixel_bytes, double* out) {
    grey_row_plain(p, width, bands, pixel_bytes, out);
}

void add_scaled(double* acc, const double* row, double weight, std::size_t n) { add_scaled_plain(acc, row, weight, n); }

#endif

int to_sample(double v) { return static_cast<int>(std::clamp(std::floor(v + 0.5), 0.0, 255.0)); }

bool fits(const PixelView& strip, std::size_t width, std::size_t bands) {
    return strip.width == width && strip.bands == bands && strip.pixel_bytes >= bands;
}

}  // namespace

namespace detail {
void grey_row(const unsigned char* p, std::size_t width, std::size_t bands, std::size_t pixel_bytes, double* out) {
    fingerprint::grey_row(p, width, bands, pixel_bytes, out);
}
}  // namespace detail

DifferenceHash::DifferenceHash(std::size_t width, std::size_t height, std::size_t bands)
    : width_(width), height_(height), bands_(bands) {
    if (bands != 1 && bands != 3 && bands != 4) throw std::invalid_argument("a picture to hash has 1, 3 or 4 bands");
    if (width == 0 || height == 0) throw std::invalid_argument("the picture has no pixels");
    // Down first, each grey row into the output rows it takes part in: the long pass then runs
    // along rows, and the grey picture is never held whole.
    Filter f = height == kHashHeight ? same_size_filter(kHashHeight) : make_filter(height, kHashHeight);
    row_first_ = std::move(f.first);
    row_weights_ = std::move(f.weights);
    down_.assign(kHashHeight * width, 0.0);
}

void DifferenceHash::add(const PixelView& strip) {
    if (!fits(strip, width_, bands_)) throw std::invalid_argument("the strip is not of the picture being hashed");
    if (strip.height > height_ - next_row_) throw std::invalid_argument("the strip goes beyond the picture's last row");
    const std::size_t row_bytes = width_ * strip.pixel_bytes;
    const std::size_t block_rows = std::max<std::size_t>(1, kBlockBytes / row_bytes);
    double grey[kTileColumns];
    for (std::size_t r0 = 0; r0 < strip.height; r0 += block_rows) {
        const std::size_t r1 = std::min(strip.height, r0 + block_rows);
        for (std::size_t x0 = 0; x0 < width_; x0 += kTileColumns) {
            const std::size_t n = std::min(kTileColumns, width_ - x0);
            for (std::size_t r = r0; r < r1; ++r) {
                const std::size_t y = next_row_ + r;
                grey_row(strip.data + r * row_bytes + x0 * strip.pixel_bytes, n, bands_, strip.pixel_bytes, grey);
                for (std::size_t out = 0; out < kHashHeight; ++out) {
                    if (y < row_first_[out] || y - row_first_[out] >= row_weights_[out].size()) continue;
                    add_scaled(&down_[out * width_ + x0], grey, row_weights_[out][y - row_first_[out]], n);
                }
            }
        }
    }
    next_row_ += strip.height;
}

std::uint64_t DifferenceHash::value() const {
    if (next_row_ != height_) throw std::logic_error("the picture's rows have not all been added");
    // Across: the 8 rows at once for each output column, each sum in the order of its taps.
    const Filter f = width_ == kHashWidth ? same_size_filter(kHashWidth) : make_filter(width_, kHashWidth);
    int px[kHashWidth * kHashHeight];
    for (std::size_t x = 0; x < kHashWidth; ++x) {
        const std::vector<double>& w = f.weights[x];
        const double* column = &down_[f.first[x]];
        double sums[kHashHeight] = {};
        for (std::size_t k = 0; k < w.size(); ++k)
            for (std::size_t y = 0; y < kHashHeight; ++y) sums[y] += w[k] * column[y * width_ + k];
        for (std::size_t y = 0; y < kHashHeight; ++y) px[y * kHashWidth + x] = to_sample(sums[y]);
    }

    std::uint64_t value = 0;
    for (std::size_t start = 0; start < kHashWidth * kHashHeight; start += kHashWidth)
        for (std::size_t i = start; i < start + kHashWidth - 1; ++i)
            value = (value << 1) | (px[i + 1] > px[i] ? 1u : 0u);
    return value;
}

std::uint64_t dhash(const PixelView& picture) {
    DifferenceHash hash(picture.width, picture.height, picture.bands);
    hash.add(picture);
    return hash.value();
}

BlankTest::BlankTest(std::size_t bands) : sums_(bands), squares_(bands) {}

void BlankTest::add(const PixelView& strip) {
    const std::size_t k = sums_.size();
    if (!fits(strip, strip.width, k)) throw std::invalid_argument("the strip is not of the picture being tested");
    const std::size_t n = strip.width * strip.height;
    const unsigned char* p = strip.data;
    for (std::size_t i = 0; i < n; ++i, p += strip.pixel_bytes) {
        for (std::size_t b = 0; b < k; ++b) {
            sums_[b] += p[b];
            squares_[b] += std::uint64_t{p[b]} * p[b];
        }
    }
    pixels_ += n;
}

bool BlankTest::value() const {
    const std::size_t k = sums_.size();
    if (pixels_ == 0 || k == 0) throw std::invalid_argument("the picture has no pixels");
    const double count = static_cast<double>(pixels_);
    double mean_sum = 0.0, spread_sum = 0.0;
    for (std::size_t b = 0; b < k; ++b) {
        const double mean_b = static_cast<double>(sums_[b]) / count;
        const double var_b = static_cast<double>(squares_[b]) / count - mean_b * mean_b;
        mean_sum += mean_b;
        spread_sum += var_b + mean_b * mean_b;
    }
    const double bands = static_cast<double>(k);
    const double mean = mean_sum / bands;
    const double var = spread_sum / bands - mean * mean;
    // Rounding can leave a uniform picture a hair below zero.
    return std::sqrt(std::max(var, 0.0)) < 2.0;
}

bool is_blank(const PixelView& picture) {
    BlankTest test(picture.bands);
    test.add(picture);
    return test.value();
}

int hamming(std::uint64_t a, std::uint64_t b) { return static_cast<int>(std::bitset<64>(a ^ b).count()); }

}  // namespace qm::fingerprint
