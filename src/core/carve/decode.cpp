#include "core/carve/decode.hpp"

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstring>
#include <limits>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "core/carve/walkers.hpp"

// Both libraries report fatal errors by longjmp. Every function below that calls setjmp, and
// every frame a longjmp can cross (the libraries' own and the callbacks), holds only trivially
// destructible objects; what needs a destructor lives in the caller of the setjmp function.

namespace qm::carve {

namespace {

// A progressive JPEG may hold any number of scans, each a pass over the whole picture; a few
// hundred bytes of scan headers could then keep the decoder busy for hours. Real encoders
// write about a dozen; libjpeg-turbo's own TurboJPEG interface stops at 500.
constexpr int kMaxJpegScans = 500;

bool fits(std::uint64_t width, std::uint64_t height, std::int64_t min_side, std::uint64_t max_pixels) {
    // Both sides are below 2^32, so the product cannot wrap.
    if (width * height > max_pixels) return false;
    const std::uint64_t smaller = width < height ? width : height;
    return min_side <= 0 || smaller >= static_cast<std::uint64_t>(min_side);
}

// ---- JPEG ----

struct JpegSession {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
    const std::atomic<bool>* abandon;
};

JpegSession* session_of(j_common_ptr cinfo) {
    // cinfo is the first member of JpegSession.
    return reinterpret_cast<JpegSession*>(cinfo);
}

void jpeg_fail(j_common_ptr cinfo) { std::longjmp(session_of(cinfo)->jump, 1); }

// Warnings and trace messages go nowhere: the decoder prints them to stderr by default.
void jpeg_quiet(j_common_ptr, int) {}
void jpeg_quiet_output(j_common_ptr) {}

bool abandoned(const std::atomic<bool>* abandon) { return abandon && abandon->load(std::memory_order_relaxed); }

// Called by the decoder at least once per row group and per scan read.
void jpeg_progress(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->progressive_mode && d->input_scan_number > kMaxJpegScans) jpeg_fail(cinfo);
    if (abandoned(session_of(cinfo)->abandon)) jpeg_fail(cinfo);
}

// The setjmp frame. The caller destroys the decompressor whatever happens here.
bool jpeg_run(JpegSession* s, const std::uint8_t* data, std::size_t size, std::int64_t min_side,
              std::uint64_t max_pixels, Dims* out) {
    if (setjmp(s->jump)) return false;
    j_decompress_ptr cinfo = &s->cinfo;
    jpeg_create_decompress(cinfo);
    cinfo->progress = &s->progress;
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
    if (!fits(cinfo->image_width, cinfo->image_height, min_side, max_pixels)) return false;
    // The fast integer IDCT and plain (or merged) upsampling are cheaper and change only the
    // output samples, which nobody looks at: whatever sampling one upsampler refuses, the other
    // refuses too, and no IDCT method fails once compiled in.
    cinfo->dct_method = JDCT_IFAST;
    cinfo->do_fancy_upsampling = FALSE;
    if (!jpeg_start_decompress(cinfo)) return false;
    // Rows land in the decompressor's own pool, freed with it, so a longjmp leaks nothing.
    const JDIMENSION row_size = cinfo->output_width * static_cast<JDIMENSION>(cinfo->output_components);
    const int rows = cinfo->rec_outbuf_height > 0 ? cinfo->rec_outbuf_height : 1;
    JSAMPARRAY buffer = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, row_size,
                                                    static_cast<JDIMENSION>(rows));
    while (cinfo->output_scanline < cinfo->output_height)
        if (jpeg_read_scanlines(cinfo, buffer, static_cast<JDIMENSION>(rows)) == 0) return false;
    out->width = cinfo->image_width;
    out->height = cinfo->image_height;
    return true;
}

std::optional<Dims> jpeg_decodes(const std::uint8_t* data, std::size_t size, std::int64_t min_side,
                                 std::uint64_t max_pixels, const std::atomic<bool>* abandon) {
    if (size > std::numeric_limits<unsigned long>::max()) return std::nullopt;
    JpegSession s;
    std::memset(&s, 0, sizeof s);
    s.cinfo.err = jpeg_std_error(&s.err);
    s.err.error_exit = jpeg_fail;
    s.err.emit_message = jpeg_quiet;
    s.err.output_message = jpeg_quiet_output;
    s.progress.progress_monitor = jpeg_progress;
    s.abandon = abandon;
    Dims dims{};
    const bool ok = jpeg_run(&s, data, size, min_side, max_pixels, &dims);
    jpeg_destroy_decompress(&s.cinfo);
    if (!ok) return std::nullopt;
    return dims;
}

// ---- PNG ----

struct PngSource {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

void png_read_memory(png_structp png, png_bytep out, std::size_t n) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (n > src->size - src->pos) png_error(png, "cut off");
    std::memcpy(out, src->data + src->pos, n);
    src->pos += n;
}

void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// Reads the header and sets up the row transforms; gives the row size and the number of rows
// to read (passes times height for an interlaced picture).
bool png_start(png_structp png, png_infop info, PngSource* src, std::int64_t min_side, std::uint64_t max_pixels,
               Dims* dims, std::size_t* row_size, std::uint64_t* rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, src, png_read_memory);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (!fits(width, height, min_side, max_pixels)) return false;
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    dims->width = width;
    dims->height = height;
    *row_size = png_get_rowbytes(png, info);
    *rows = static_cast<std::uint64_t>(passes) * height;
    return true;
}

bool png_rows(png_structp png, std::uint8_t* row, std::uint64_t rows, const std::atomic<bool>* abandon) {
    if (setjmp(png_jmpbuf(png))) return false;
    for (std::uint64_t r = 0; r < rows; ++r) {
        if (abandoned(abandon)) return false;
        png_read_row(png, row, nullptr);
    }
    return true;
}

std::optional<Dims> png_decodes(const std::uint8_t* data, std::size_t size, std::int64_t min_side,
                                std::uint64_t max_pixels, const std::atomic<bool>* abandon) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::nullopt;
    }
    PngSource src{data, size, 0};
    Dims dims{};
    std::size_t row_size = 0;
    std::uint64_t rows = 0;
    bool ok = png_start(png, info, &src, min_side, max_pixels, &dims, &row_size, &rows);
    if (ok) {
        std::vector<std::uint8_t> row(row_size);
        ok = png_rows(png, row.data(), rows, abandon);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) return std::nullopt;
    return dims;
}

}  // namespace

std::optional<Dims> decodes(const std::uint8_t* data, std::size_t size, std::int64_t min_side, std::uint64_t max_pixels,
                            const std::atomic<bool>* abandon) {
    if (size >= sizeof kJpegSignature && std::memcmp(data, kJpegSignature, sizeof kJpegSignature) == 0)
        return jpeg_decodes(data, size, min_side, max_pixels, abandon);
    if (size >= sizeof kPngSignature && std::memcmp(data, kPngSignature, sizeof kPngSignature) == 0)
        return png_decodes(data, size, min_side, max_pixels, abandon);
    return std::nullopt;
}

}  // namespace qm::carve
