// The difference hash against hashes the earlier plain implementation made, whichever way the
// rows arrive; the grey conversion over every colour; the blank test fed in pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/fingerprint/fingerprint.hpp"

namespace fp = qm::fingerprint;

namespace {

struct Case {
    std::size_t width, height, bands;
    bool smooth;  // slopes with a little noise, else noise alone
    std::uint64_t hash;
};

// A triangle wave with a period of 512: it rises from 0 to 255 and falls back to 0. For example,
// 255 and 256 both give 255, 300 gives 211 and 511 gives 0.
std::size_t wave(std::size_t t) {
    t %= 512;
    return t < 256 ? t : 511 - t;
}

std::vector<unsigned char> pixels_of(const Case& c) {
    std::vector<unsigned char> out(c.width * c.height * c.bands);
    // A generator seeded from the picture's shape alone, with arithmetic modulo 2^32, so every
    // platform makes the same pixels. Changing a constant here or below changes the pixels and
    // makes the hashes in kCases useless.
    auto state = static_cast<std::uint32_t>(c.width * 7919 + c.height * 131 + c.bands);
    std::size_t i = 0;
    for (std::size_t y = 0; y < c.height; ++y)
        for (std::size_t x = 0; x < c.width; ++x)
            for (std::size_t b = 0; b < c.bands; ++b) {
                state = state * 1664525u + 1013904223u;
                // The top eight bits of the state, 0 to 255.
                const std::size_t noise = state >> 24;
                const std::size_t slope =
                    (wave(x * 1500 / c.width + wave(y * 900 / c.height) + b * 97) * 4 + wave(y * 1100 / c.height)) / 5;
                // The slope reaches at most 255 and the noise adds up to 3, so the brightest
                // samples can wrap: 255 + 3 is stored as 2.
                out[i++] = static_cast<unsigned char>(c.smooth ? slope + noise % 4 : noise);
            }
    return out;
}

// Each sample in the 4 bytes a pixel that Pillow keeps; the fourth is 0xEE, never counted.
std::vector<unsigned char> padded(const std::vector<unsigned char>& rgb) {
    // Takes whole RGB triples, so the input's length must be a multiple of 3.
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < rgb.size(); i += 3) out.insert(out.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 0xEE});
    return out;
}

// Made by the implementation that converted and resampled one row at a time in plain loops.
const Case kCases[] = {
    {1, 1, 1, false, 0x0000000000000000u},       {1, 1, 3, true, 0x0000000000000000u},
    {9, 8, 1, false, 0x845A5165F61CAA55u},       {9, 8, 4, true, 0x92266D24B6B6246Du},
    {9, 1, 3, false, 0x1919191919191919u},       {1, 8, 1, true, 0x0000000000000000u},
    {2, 3, 4, false, 0x0000FFFFFFFFFF00u},       {10, 9, 3, true, 0xB2246D24B6B6246Du},
    {17, 31, 1, false, 0x9CD46BD8A5295CCAu},     {31, 17, 4, true, 0x366C496C36246D6Du},
    {120, 120, 3, false, 0x2C131332E7C92751u},   {120, 90, 4, true, 0x246D496C3624496Du},
    {640, 480, 1, true, 0xB6246D24B6266D64u},    {1025, 767, 3, false, 0x02822508105121A0u},
    {1025, 767, 3, true, 0x246D496C2664496Du},   {4032, 3024, 4, true, 0x246D496C2664496Du},
    {3024, 4032, 3, false, 0x54454850A5509408u}, {4032, 3024, 1, true, 0xB6246D24B6266D64u},
};

class Hashes : public ::testing::TestWithParam<Case> {};

TEST_P(Hashes, AreThoseOfThePlainImplementationInAnyStrips) {
    const Case& c = GetParam();
    const std::vector<unsigned char> pixels = pixels_of(c);
    EXPECT_EQ(fp::dhash({pixels.data(), c.width, c.height, c.bands, c.bands}), c.hash);
    if (c.bands == 3) {
        const std::vector<unsigned char> four = padded(pixels);
        EXPECT_EQ(fp::dhash({four.data(), c.width, c.height, 3, 4}), c.hash) << "RGB in 4 bytes a pixel";
    }
    std::mt19937 random(static_cast<unsigned>(c.width * c.height));
    fp::DifferenceHash hash(c.width, c.height, c.bands);
    const std::size_t row_bytes = c.width * c.bands;
    for (std::size_t y = 0; y < c.height;) {
        const std::size_t rows = std::min<std::size_t>(c.height - y, 1 + random() % 100);
        hash.add({pixels.data() + y * row_bytes, c.width, rows, c.bands, c.bands});
        y += rows;
    }
    EXPECT_EQ(hash.value(), c.hash) << "in strips";
}

INSTANTIATE_TEST_SUITE_P(Pictures, Hashes, ::testing::ValuesIn(kCases));

TEST(Grey, IsTheRoundedLumaOfEveryColour) {
    // A row of every blue for each red and green, each pixel also in 4 bytes, at every offset
    // of the row that the wide steps and the tail meet.
    std::vector<unsigned char> three(256 * 3), four(256 * 4);
    std::vector<double> from_three(256), from_four(256);
    for (unsigned r = 0; r < 256; ++r)
        for (unsigned g = 0; g < 256; ++g) {
            for (unsigned b = 0; b < 256; ++b) {
                const unsigned char px[] = {static_cast<unsigned char>(r), static_cast<unsigned char>(g),
                                            static_cast<unsigned char>(b)};
                std::copy(px, px + 3, &three[b * 3]);
                std::copy(px, px + 3, &four[b * 4]);
                four[b * 4 + 3] = static_cast<unsigned char>(r ^ b);
            }
            const std::size_t skip = (r + g) % 9;
            fp::detail::grey_row(three.data() + skip * 3, 256 - skip, 3, 3, from_three.data());
            fp::detail::grey_row(four.data() + skip * 4, 256 - skip, 4, 4, from_four.data());
            for (unsigned b = static_cast<unsigned>(skip); b < 256; ++b) {
                const double luma = (299 * r + 587 * g + 114 * b + 500) / 1000;
                ASSERT_EQ(from_three[b - skip], luma) << r << "," << g << "," << b;
                ASSERT_EQ(from_four[b - skip], luma) << r << "," << g << "," << b << " in 4 bytes";
            }
        }
    std::vector<unsigned char> grey(300);
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<unsigned char>(i * 7);
    std::vector<double> out(grey.size());
    fp::detail::grey_row(grey.data() + 3, grey.size() - 3, 1, 1, out.data());
    for (std::size_t i = 3; i < grey.size(); ++i) ASSERT_EQ(out[i - 3], grey[i]);
}

TEST(DifferenceHash, RefusesStripsOfAnotherPictureAndAnEarlyValue) {
    const std::vector<unsigned char> pixels(40 * 4);
    fp::DifferenceHash hash(10, 4, 4);
    EXPECT_THROW(hash.add({pixels.data(), 9, 1, 4, 4}), std::invalid_argument);
    EXPECT_THROW(hash.add({pixels.data(), 10, 1, 3, 4}), std::invalid_argument);
    EXPECT_THROW(hash.add({pixels.data(), 10, 1, 4, 3}), std::invalid_argument);
    hash.add({pixels.data(), 10, 3, 4, 4});
    EXPECT_THROW(hash.value(), std::logic_error);
    EXPECT_THROW(hash.add({pixels.data(), 10, 2, 4, 4}), std::invalid_argument);
    hash.add({pixels.data(), 10, 1, 4, 4});
    EXPECT_EQ(hash.value(), 0u);
    EXPECT_THROW(fp::DifferenceHash(0, 4, 1), std::invalid_argument);
    EXPECT_THROW(fp::DifferenceHash(4, 4, 2), std::invalid_argument);
}

TEST(BlankTest, CountsEachBandOfEveryStripAndNoPadding) {
    // Half the pixels (0, 0, 0), half (0, 0, 6): a deviation of about 2.24 over the samples,
    // which would be about 1.98 with the padding bytes (0) counted as samples.
    std::vector<unsigned char> four(100 * 4);
    for (std::size_t i = 50; i < 100; ++i) four[i * 4 + 2] = 6;
    fp::BlankTest test(3);
    test.add({four.data(), 10, 3, 3, 4});
    test.add({four.data() + 30 * 4, 10, 7, 3, 4});
    EXPECT_FALSE(test.value());
    EXPECT_TRUE(fp::is_blank({four.data(), 10, 5, 3, 4}));
    EXPECT_THROW(fp::BlankTest(3).value(), std::invalid_argument);
}

}  // namespace
