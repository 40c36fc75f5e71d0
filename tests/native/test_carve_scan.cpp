// The carving scan with any number of decoding threads against a scan that walks and decodes
// one candidate after the other: the same calls of the sink, in the same order, also when the
// sink throws while decodings are still running.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "core/carve/decode.hpp"
#include "core/carve/scan.hpp"
#include "core/carve/walkers.hpp"

namespace {

using namespace qm::carve;
using Picture = std::vector<std::uint8_t>;

// A picture of smooth gradients under some noise, so that it compresses like a photo.
std::vector<std::uint8_t> pixels(int width, int height, int channels, std::mt19937& rng) {
    // Sums past 255 wrap, so the gradients become saw-teeth. Each channel has its own slope in x,
    // and the noise adds 0 to 23.
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                out.push_back(static_cast<std::uint8_t>((x * (c + 1) + y * 3 + rng() % 24) & 0xFF));
    return out;
}

// Encodes a noisy gradient into memory. The library owns the growth of the output buffer until
// jpeg_finish_compress, and this function then copies and frees it.
Picture jpeg(int width, int height, bool progressive, std::mt19937& rng) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);  // an encoding error of the test's own pictures ends the test
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // A null buffer with size 0 makes libjpeg allocate one itself. It may replace it while
    // writing, so `out` and `size` are read only after the compression has finished.
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    // This has to follow jpeg_set_defaults, which resets the scan script to a sequential one.
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<std::uint8_t> image = pixels(width, height, 3, rng);
    // The library advances next_scanline with every row it takes, so the loop needs no counter of
    // its own.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = image.data() + static_cast<std::size_t>(cinfo.next_scanline) * width * 3;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    Picture picture(out, out + size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return picture;
}

// libpng's write callback: the I/O pointer is the Picture handed to png_set_write_fn, and each
// chunk of output is appended to it.
void append_to(png_structp png, png_bytep data, std::size_t n) {
    auto* out = static_cast<Picture*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

Picture png(int width, int height, std::mt19937& rng) {
    Picture picture;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here. Aborting avoids going on with C++ objects whose
    // destructors the jump passed over.
    if (setjmp(png_jmpbuf(png))) std::abort();
    png_set_write_fn(png, &picture, append_to, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<std::uint8_t> image = pixels(width, height, 3, rng);
    for (int y = 0; y < height; ++y) png_write_row(png, image.data() + static_cast<std::size_t>(y) * width * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return picture;
}

// Every call of the sink, in order; throws from its `throw_at`-th call when asked to.
class Recorder final : public ScanSink {
public:
    // With 0 the recorder does not throw, because the count it is compared with is at least 1.
    explicit Recorder(int throw_at = 0) : throw_at_(throw_at) {}

    void check() override { record("check"); }

    void keep(std::size_t offset, std::size_t end, Kind kind, Dims dims) override {
        record("keep " + std::to_string(offset) + "-" + std::to_string(end) + (kind == Kind::Jpeg ? " jpg " : " png ") +
               std::to_string(dims.width) + "x" + std::to_string(dims.height));
    }

    std::vector<std::string> calls;

private:
    void record(std::string call) {
        // The call is stored before the throw, so a list that ends in an exception includes the
        // call that raised it: throw_at 3 leaves exactly three entries.
        calls.push_back(std::move(call));
        if (static_cast<int>(calls.size()) == throw_at_) throw std::runtime_error("stop");
    }

    int throw_at_;
};

// 4,194,304 pixels, well above the 480,000 of the largest sample (800x600). Both scans get the
// same limit.
constexpr std::uint64_t kTestMaxPixels = 1u << 22;

// The reference for scan: it finishes each candidate, from walk to decoding to sink, before it
// looks at the next, so its order of calls is the one that scan must reproduce.
void one_by_one(Bytes buf, std::int64_t min_side, std::int64_t max_steps, ScanSink& sink) {
    Budget budget{max_steps};
    Hits hits;
    std::size_t covered_until = 0;
    Candidate c{};
    for (std::uint64_t n = 0; hits.next(buf, c); ++n) {
        // n counts every candidate, skipped ones included, and the check comes before the budget
        // test. The first candidate therefore always causes a check, even with a budget of 0.
        if (n % kCheckEvery == 0) sink.check();
        if (budget.left <= 0) return;
        // Only kept pictures cover bytes. A candidate inside one is dropped without a walk, while
        // one that starts exactly at its end is still tried.
        if (c.offset < covered_until) continue;
        const std::size_t limit = std::min(buf.size, c.offset + kMaxImageBytes);
        const std::size_t end =
            c.kind == Kind::Jpeg ? jpeg_end(buf, c.offset, limit, budget) : png_end(buf, c.offset, limit, budget);
        // A failed walk or decoding leaves covered_until alone, so a whole picture behind the
        // start of a broken one can still be found.
        if (end == kNone) continue;
        const auto dims = decodes(buf.data + c.offset, end - c.offset, min_side, kTestMaxPixels);
        if (!dims) continue;
        sink.keep(c.offset, end, c.kind, *dims);
        covered_until = end;
    }
}

// Recorded calls, and whether the sink's exception ended the scan.
std::pair<std::vector<std::string>, bool> run(Bytes buf, std::int64_t min_side, std::int64_t max_steps, int throw_at,
                                              std::size_t workers, bool sequential) {
    // A fresh recorder for each run. The flag next to the calls tells a scan that ended by itself
    // from one that the sink stopped after the same calls.
    Recorder sink(throw_at);
    try {
        if (sequential) one_by_one(buf, min_side, max_steps, sink);
        else scan(buf, min_side, max_steps, sink, kTestMaxPixels, workers);
    } catch (const std::runtime_error&) {
        return {sink.calls, true};
    }
    return {sink.calls, false};
}

struct Samples {
    std::vector<Picture> pictures;
    Picture slow;  // takes long enough to decode that the scan walks far ahead meanwhile
};

const Samples& samples() {
    // Built once from a fixed seed. The braced list is evaluated from left to right, so the
    // pictures draw from rng in a fixed order.
    static const Samples made = [] {
        std::mt19937 rng(7);
        Samples s;
        s.pictures = {jpeg(64, 48, false, rng), jpeg(40, 56, true, rng), jpeg(20, 20, false, rng),
                      png(50, 50, rng),         png(30, 60, rng),        jpeg(160, 120, false, rng)};
        // A picture inside another's trailing bytes, as a thumbnail in a segment would be.
        Picture nested = s.pictures[0];
        const Picture& inner = s.pictures[2];
        // The length of a JPEG segment counts its own two bytes but not the marker: an inner
        // picture of 1000 bytes gives 1002, written as 03 EA.
        const std::size_t length = inner.size() + 2;
        const std::uint8_t app[4] = {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8),
                                     static_cast<std::uint8_t>(length & 0xFF)};
        // Both inserts go to offset 2, right behind the start marker, so the one made last comes
        // first: FF D8, the segment header, the inner picture, then the rest of the outer one.
        nested.insert(nested.begin() + 2, inner.begin(), inner.end());
        nested.insert(nested.begin() + 2, app, app + 4);
        s.pictures.push_back(nested);
        s.slow = jpeg(800, 600, true, rng);
        return s;
    }();
    return made;
}

// Half of the buffers begin with the slow picture, followed by 0 to 15 pieces. With neither, the
// buffer is empty, which both scans must handle alike.
Picture random_buffer(std::mt19937& rng) {
    const Samples& s = samples();
    Picture buf;
    if (rng() % 2) buf = s.slow;
    const int pieces = static_cast<int>(rng() % 16);
    for (int i = 0; i < pieces; ++i) {
        const Picture& p = s.pictures[rng() % s.pictures.size()];
        switch (rng() % 5) {
            case 0:
            case 1:  // intact
                buf.insert(buf.end(), p.begin(), p.end());
                break;
            case 2:  // cut off anywhere
                // Keeps 1 to size - 1 bytes, so the piece is neither empty nor whole.
                buf.insert(buf.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(1 + rng() % (p.size() - 1)));
                break;
            case 3:  // false signatures, sometimes enough to need another check
                for (auto n = rng() % 3000; n > 0; --n) buf.insert(buf.end(), {0xFF, 0xD8, 0xFF, 0x00});
                break;
            default:
                for (auto n = rng() % 64; n > 0; --n) buf.push_back(static_cast<std::uint8_t>(rng()));
        }
    }
    return buf;
}

class ScanWithWorkers : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ScanWithWorkers, CallsTheSinkAsTheOneByOneScan) {
    // Seeded with the worker count: each instance has its own buffers, and a failing round comes
    // back on the next run.
    std::mt19937 rng(static_cast<std::uint32_t>(GetParam()));
    for (int round = 0; round < 40; ++round) {
        const Picture buf = random_buffer(rng);
        const Bytes bytes{buf.data(), buf.size()};
        // 0, 24 or 48, among the samples' shorter sides, which start at 20.
        const std::int64_t min_side = (rng() % 3) * 24;
        // Half of the rounds get a budget below 20000, possibly 0, so that the scan may also have
        // to stop at the same candidate as the reference.
        const std::int64_t max_steps = rng() % 2 ? kMaxSteps : static_cast<std::int64_t>(rng() % 20000);
        // Two rounds in three run without a throw; the others stop the sink at its first to fourth
        // call.
        const int throw_at = rng() % 3 ? 0 : static_cast<int>(1 + rng() % 4);
        const auto expected = run(bytes, min_side, max_steps, throw_at, 0, true);
        const auto got = run(bytes, min_side, max_steps, throw_at, GetParam(), false);
        ASSERT_EQ(got, expected) << "round " << round << ", " << buf.size() << " bytes, min_side " << min_side
                                 << ", max_steps " << max_steps << ", throw at " << throw_at;
    }
}

// The value 0 still goes through scan, not through the reference.
INSTANTIATE_TEST_SUITE_P(Workers, ScanWithWorkers, ::testing::Values(0, 1, 2, 3, 8));

}  // namespace
