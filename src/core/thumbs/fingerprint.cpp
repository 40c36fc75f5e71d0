#include "core/thumbs/fingerprint.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qm::thumbs {
namespace {

constexpr std::size_t kHashWidth = 9;
constexpr std::size_t kHashHeight = 8;
constexpr double kLobes = 3.0;
constexpr double kPi = 3.14159265358979323846;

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

double dot(const double* w, const double* v, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += w[i] * v[i];
    return sum;
}

// acc += weight * row, four at a time so that the compiler can pair them.
void add_scaled(double* acc, const double* row, double weight, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        acc[i] += weight * row[i];
        acc[i + 1] += weight * row[i + 1];
        acc[i + 2] += weight * row[i + 2];
        acc[i + 3] += weight * row[i + 3];
    }
    for (; i < n; ++i) acc[i] += weight * row[i];
}

// One row of BT.601 grey: 0.299 R + 0.587 G + 0.114 B to the nearest integer, exactly.
// Samples become doubles through a table, which is quicker than converting each.
void grey_row(const unsigned char* p, std::size_t width, std::size_t bands, double* out) {
    static const auto as_double = [] {
        std::array<double, 256> t{};
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<double>(i);
        return t;
    }();
    if (bands == 1) {
        for (std::size_t x = 0; x < width; ++x) out[x] = as_double[p[x]];
        return;
    }
    for (std::size_t x = 0; x < width; ++x, p += bands)
        out[x] = as_double[(299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u];
}

int to_sample(double v) { return static_cast<int>(std::clamp(std::floor(v + 0.5), 0.0, 255.0)); }

}  // namespace

std::uint64_t dhash(const PixelView& picture) {
    const std::size_t w = picture.width, h = picture.height, bands = picture.bands;
    if (bands != 1 && bands != 3 && bands != 4) throw std::invalid_argument("a picture to hash has 1, 3 or 4 bands");
    if (w == 0 || h == 0) throw std::invalid_argument("the picture has no pixels");

    // Down first, one grey row at a time into the 8 output rows it takes part in: the long
    // pass then runs along rows, and the grey picture is never held whole. A direction
    // already at its size is left alone.
    std::vector<double> down(kHashHeight * w, 0.0);
    std::vector<double> grey(w);
    std::vector<std::vector<std::pair<std::size_t, double>>> uses(h);  // source row: (output row, weight)
    if (h == kHashHeight) {
        for (std::size_t y = 0; y < h; ++y) uses[y].emplace_back(y, 1.0);
    } else {
        const Filter fy = make_filter(h, kHashHeight);
        for (std::size_t y = 0; y < kHashHeight; ++y)
            for (std::size_t k = 0; k < fy.weights[y].size(); ++k)
                uses[fy.first[y] + k].emplace_back(y, fy.weights[y][k]);
    }
    for (std::size_t y = 0; y < h; ++y) {
        if (uses[y].empty()) continue;
        grey_row(picture.data + y * w * bands, w, bands, grey.data());
        for (const auto& [out_row, weight] : uses[y]) add_scaled(&down[out_row * w], grey.data(), weight, w);
    }

    int px[kHashWidth * kHashHeight];
    const Filter fx = w == kHashWidth ? Filter{} : make_filter(w, kHashWidth);
    for (std::size_t y = 0; y < kHashHeight; ++y) {
        const double* row = &down[y * w];
        for (std::size_t x = 0; x < kHashWidth; ++x) {
            const double v =
                w == kHashWidth ? row[x] : dot(fx.weights[x].data(), row + fx.first[x], fx.weights[x].size());
            px[y * kHashWidth + x] = to_sample(v);
        }
    }

    std::uint64_t value = 0;
    for (std::size_t start = 0; start < kHashWidth * kHashHeight; start += kHashWidth)
        for (std::size_t i = start; i < start + kHashWidth - 1; ++i)
            value = (value << 1) | (px[i + 1] > px[i] ? 1u : 0u);
    return value;
}

bool is_blank(const PixelView& picture) {
    const std::size_t n = picture.width * picture.height, k = picture.bands;
    if (n == 0 || k == 0) throw std::invalid_argument("the picture has no pixels");
    std::vector<std::uint64_t> sums(k), squares(k);
    const unsigned char* p = picture.data;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t b = 0; b < k; ++b, ++p) {
            sums[b] += *p;
            squares[b] += std::uint64_t{*p} * *p;
        }
    }
    const double count = static_cast<double>(n);
    double mean_sum = 0.0, spread_sum = 0.0;
    for (std::size_t b = 0; b < k; ++b) {
        const double mean_b = static_cast<double>(sums[b]) / count;
        const double var_b = static_cast<double>(squares[b]) / count - mean_b * mean_b;
        mean_sum += mean_b;
        spread_sum += var_b + mean_b * mean_b;
    }
    const double bands = static_cast<double>(k);
    const double mean = mean_sum / bands;
    const double var = spread_sum / bands - mean * mean;
    // Rounding can leave a uniform picture a hair below zero.
    return std::sqrt(std::max(var, 0.0)) < 2.0;
}

int hamming(std::uint64_t a, std::uint64_t b) { return static_cast<int>(std::bitset<64>(a ^ b).count()); }

}  // namespace qm::thumbs
