/*
 * Turns ASTC blocks into tightly packed RGB. The size function doubles as the check on the input,
 * and decoding calls it first, before memory is taken or the library sees the blocks. The picture
 * is decoded into a temporary four-byte buffer by a decoder that belongs to the calling thread,
 * then repacked into the caller's memory without alpha.
 */
#include "core/thumbs/astc.hpp"

#include <astcenc.h>

#include <memory>
#include <string>

#include "core/thumbs/layout.hpp"

namespace qm::thumbs {
namespace {

void check(astcenc_error rc, const char* what) {
    if (rc != ASTCENC_SUCCESS) throw AstcError(std::string(what) + ": " + astcenc_get_error_string(rc));
}

class Decoder {
public:
    Decoder() {
        astcenc_config config{};
        // Set up for 4x4 blocks with 8-bit range colours and for decompression alone; the context
        // below is made for one thread.
        check(astcenc_config_init(ASTCENC_PRF_LDR, 4, 4, 1, ASTCENC_PRE_FASTEST, ASTCENC_FLG_DECOMPRESS_ONLY, &config),
              "ASTC configuration");
        check(astcenc_context_alloc(&config, 1, &context_), "ASTC decoder context");
    }
    ~Decoder() { astcenc_context_free(context_); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // B, G, R, A bytes, width * height * 4 of them, into `out`.
    void decode_bgra(std::string_view blocks, std::uint32_t width, std::uint32_t height, unsigned char* out) {
        // The library takes an array of slice pointers, one for each layer of depth; a flat
        // picture has one.
        void* slices[] = {out};
        astcenc_image image{width, height, 1, ASTCENC_TYPE_U8, slices};
        const astcenc_swizzle bgra{ASTCENC_SWZ_B, ASTCENC_SWZ_G, ASTCENC_SWZ_R, ASTCENC_SWZ_A};
        const astcenc_error rc = astcenc_decompress_image(
            context_, reinterpret_cast<const std::uint8_t*>(blocks.data()), blocks.size(), &image, &bgra, 0);
        // The context must be reset before it takes another image. This runs before the check, so
        // that a failed picture does not spoil the decoder for the next.
        astcenc_decompress_reset(context_);
        check(rc, "ASTC decoding");
    }

private:
    astcenc_context* context_ = nullptr;
};

Decoder& this_thread_decoder() {
    // Built at the thread's first call and freed when the thread ends. If construction throws, the
    // next call tries again.
    thread_local Decoder decoder;
    return decoder;
}

}  // namespace

std::size_t rgb_size(std::string_view blocks, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) throw std::invalid_argument("a picture needs a width and a height of at least 1");
    // Counted in blocks: the byte count of the largest sides would not fit in 64 bits.
    const std::uint64_t count = block_count(width, height);
    // The division drops an incomplete last block: 40 bytes count as two blocks.
    if (blocks.size() / kBlockBytes < count)
        throw std::invalid_argument("a " + std::to_string(width) + "x" + std::to_string(height) + " picture needs " +
                                    std::to_string(count) + " blocks of 16 bytes; there are " +
                                    std::to_string(blocks.size()) + " bytes");
    // At most 16 pixels a block of 16 bytes, so this cannot overflow.
    return std::size_t{width} * height * 3;
}

void decode_rgb(std::string_view blocks, std::uint32_t width, std::uint32_t height, unsigned char* out) {
    const std::size_t pixels = rgb_size(blocks, width, height) / 3;
    std::unique_ptr<unsigned char[]> bgra(new unsigned char[pixels * 4]);
    // Passes on exactly the bytes this picture takes, so longer input is accepted and its surplus
    // ignored.
    this_thread_decoder().decode_bgra(blocks.substr(0, static_cast<std::size_t>(block_bytes(width, height))), width,
                                      height, bgra.get());
    const unsigned char* in = bgra.get();
    for (std::size_t i = 0; i < pixels; ++i, in += 4, out += 3) {
        // Swaps blue and red and skips alpha: 10, 20, 30, 255 becomes 30, 20, 10.
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
    }
}

}  // namespace qm::thumbs
