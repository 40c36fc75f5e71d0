// Baseline for bench_carve.py: what a carving scan cannot do faster than, measured on the same
// buffer. (a) the two signature searches over the whole buffer with memmem, (b) one full decode
// of each listed picture straight through libjpeg-turbo or libpng.
//
//   carve_baseline BUFFER_FILE INDEX_FILE      (index lines: offset length)
// prints one line of JSON with the two times in seconds.
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace {

// Times two jobs on one in-memory buffer: counting signature matches, then decoding each picture
// the index lists, with the decoders reading directly from the buffer. Both decoders split the
// work the same way. An inner function calls setjmp and drives the library, so a failure jumps
// back there and returns false, and an outer function then destroys the library's state either
// way. The JPEG state sits in the struct below, where cinfo must stay the first member because the
// error handler casts the library's pointer back to the whole struct.
struct JpegBox {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit never return; the jump makes setjmp in jpeg_run yield 1.
void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegBox*>(c)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}

bool jpeg_run(JpegBox* b, const unsigned char* p, std::size_t n) {
    // Set before jpeg_create_decompress, which can itself report an error. Keep locals with
    // destructors out of this function, since a longjmp would skip them.
    if (setjmp(b->jump)) return false;
    jpeg_create_decompress(&b->cinfo);
    jpeg_mem_src(&b->cinfo, p, static_cast<unsigned long>(n));
    jpeg_read_header(&b->cinfo, TRUE);
    jpeg_start_decompress(&b->cinfo);
    // The output size is known only after jpeg_start_decompress. The row belongs to the image
    // pool, so jpeg_destroy_decompress frees it; 100 pixels of 3 components take 300 samples.
    JSAMPARRAY row =
        (*b->cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&b->cinfo), JPOOL_IMAGE,
                                      b->cinfo.output_width * static_cast<JDIMENSION>(b->cinfo.output_components), 1);
    while (b->cinfo.output_scanline < b->cinfo.output_height) jpeg_read_scanlines(&b->cinfo, row, 1);
    return true;
}

bool decode_jpeg(const unsigned char* p, std::size_t n) {
    JpegBox b;
    std::memset(&b, 0, sizeof b);
    // jpeg_std_error fills in every handler, so the two replacements must come after it.
    b.cinfo.err = jpeg_std_error(&b.err);
    b.err.error_exit = jpeg_fail;
    b.err.emit_message = jpeg_quiet;
    const bool ok = jpeg_run(&b, p, n);
    jpeg_destroy_decompress(&b.cinfo);
    return ok;
}

struct Src {
    const unsigned char* p;
    std::size_t n, pos;
};

void png_read(png_structp png, png_bytep out, std::size_t n) {
    auto* s = static_cast<Src*>(png_get_io_ptr(png));
    // Comparing with what is left avoids a sum that could wrap: with n 100 and pos 96, a request
    // for 8 exceeds 4 and png_error jumps out before the copy.
    if (n > s->n - s->pos) png_error(png, "short");
    std::memcpy(out, s->p + s->pos, n);
    s->pos += n;
}

void png_quiet(png_structp, png_const_charp) {}

// The row vector is the caller's, so a jump out of here skips no destructor and its storage is
// reused between pictures.
bool png_run(png_structp png, png_infop info, Src* src, std::vector<unsigned char>* row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, src, png_read);
    png_read_info(png, info);
    // Must precede png_read_update_info. It gives 7 for an interlaced picture, so 10 rows mean 70
    // reads, and 1 otherwise.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    row->resize(png_get_rowbytes(png, info));  // cannot throw in practice: pictures are small
    const png_uint_32 height = png_get_image_height(png, info);
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row->data(), nullptr);
    return true;
}

bool decode_png(const unsigned char* p, std::size_t n, std::vector<unsigned char>& row) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, png_quiet);
    png_infop info = png_create_info_struct(png);
    Src src{p, n, 0};
    const bool ok = png_run(png, info, &src, &row);
    png_destroy_read_struct(&png, &info, nullptr);
    return ok;
}

std::size_t count(const std::vector<unsigned char>& buf, const void* needle, std::size_t size) {
    std::size_t hits = 0;
    const unsigned char* at = buf.data();
    const unsigned char* end = buf.data() + buf.size();
    while (const void* hit = memmem(at, static_cast<std::size_t>(end - at), needle, size)) {
        ++hits;
        // Moving on by one byte counts overlapping matches too: FF D8 FF D8 FF holds the JPEG
        // signature twice, at 0 and 2.
        at = static_cast<const unsigned char*>(hit) + 1;
    }
    return hits;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: carve_baseline BUFFER_FILE INDEX_FILE\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<unsigned char> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::pair<std::size_t, std::size_t>> pictures;
    std::ifstream index(argv[2]);
    for (std::size_t offset, length; index >> offset >> length;) pictures.emplace_back(offset, length);

    static const unsigned char jpeg_sig[] = {0xFF, 0xD8, 0xFF};
    static const unsigned char png_sig[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto t = std::chrono::steady_clock::now();
    const std::size_t hits = count(buf, jpeg_sig, sizeof jpeg_sig) + count(buf, png_sig, sizeof png_sig);
    const double search = seconds_since(t);

    std::vector<unsigned char> row;
    std::size_t decoded = 0;
    t = std::chrono::steady_clock::now();
    for (const auto& [offset, length] : pictures) {
        const unsigned char* p = buf.data() + offset;
        // A first byte of 0xFF selects JPEG and any other value PNG; a failed decode adds 0.
        decoded += p[0] == 0xFF ? decode_jpeg(p, length) : decode_png(p, length, row);
    }
    const double decode = seconds_since(t);
    std::printf("{\"search_s\": %.6f, \"decode_s\": %.6f, \"hits\": %zu, \"decoded\": %zu}\n", search, decode, hits,
                decoded);
    return 0;
}
