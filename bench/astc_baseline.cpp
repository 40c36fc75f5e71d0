// The ASTC library's own decompression, for bench_slotreel.py to compare decode against.
// Reads pictures (u32 width, u32 height, u32 length, blocks; all little-endian, after a u32
// count) from the file named first, decodes `rounds` of them in turn with one context into
// one buffer, and prints the seconds it took.
#include <astcenc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

struct Picture {
    std::uint32_t width, height;
    std::vector<std::uint8_t> blocks;
};

std::uint32_t u32(const std::vector<char>& d, std::size_t& at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(d.at(at + static_cast<std::size_t>(i)));
    at += 4;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: astc_baseline PICTURES ROUNDS\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    std::vector<Picture> pictures(u32(data, at));
    std::size_t largest = 0;
    for (auto& p : pictures) {
        p.width = u32(data, at);
        p.height = u32(data, at);
        const std::uint32_t length = u32(data, at);
        p.blocks.assign(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + length));
        at += length;
        largest = std::max<std::size_t>(largest, std::size_t{p.width} * p.height * 4);
    }
    const long rounds = std::atol(argv[2]);

    astcenc_config config{};
    astcenc_context* context = nullptr;
    if (astcenc_config_init(ASTCENC_PRF_LDR, 4, 4, 1, ASTCENC_PRE_FASTEST, ASTCENC_FLG_DECOMPRESS_ONLY, &config) !=
            ASTCENC_SUCCESS ||
        astcenc_context_alloc(&config, 1, &context) != ASTCENC_SUCCESS) {
        std::fprintf(stderr, "cannot make an ASTC context\n");
        return 1;
    }
    std::vector<std::uint8_t> out(largest);
    void* slices[] = {out.data()};
    const astcenc_swizzle bgra{ASTCENC_SWZ_B, ASTCENC_SWZ_G, ASTCENC_SWZ_R, ASTCENC_SWZ_A};
    const auto start = std::chrono::steady_clock::now();
    for (long r = 0; r < rounds; ++r) {
        const Picture& p = pictures[static_cast<std::size_t>(r) % pictures.size()];
        astcenc_image image{p.width, p.height, 1, ASTCENC_TYPE_U8, slices};
        if (astcenc_decompress_image(context, p.blocks.data(), p.blocks.size(), &image, &bgra, 0) != ASTCENC_SUCCESS)
            return 1;
        astcenc_decompress_reset(context);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    astcenc_context_free(context);
    std::printf("%.6f\n", took.count());
    return 0;
}
