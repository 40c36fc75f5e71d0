// Reading a picture's pixels as cheaply as its kind allows. The module's own Picture is read in
// place. So is a Pillow image whose Pillow shares its memory through the Arrow C data interface
// (releases from 11.2 on, for an image held in one block of Pillow's allocator: up to 16 MiB
// unless the host chose the single-block allocator). Any other Pillow image is cropped into
// strips, each read the same way or by tobytes(), so that a full-size photo is never copied
// whole: its tobytes() alone costs more than Pillow's own resize of it. Anything else gives its
// pixels through tobytes().
#include "bindings/slotreel/pixels.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/slotreel/register.hpp"

namespace qm::py_slotreel {

namespace fp = qm::fingerprint;
using py_errors::raise_text;

namespace {

// Small enough that the allocators reuse the memory of one strip for the next rather than ask
// the system for fresh pages each time, large enough that Python's work per strip stays small.
constexpr std::size_t kStripBytes = 256 * 1024;

// The structures of the Arrow C data interface, as its format documentation fixes them.
struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    std::int64_t flags;
    std::int64_t n_children;
    ArrowSchema** children;
    ArrowSchema* dictionary;
    void (*release)(ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    std::int64_t length;
    std::int64_t null_count;
    std::int64_t offset;
    std::int64_t n_buffers;
    std::int64_t n_children;
    const void** buffers;
    ArrowArray** children;
    ArrowArray* dictionary;
    void (*release)(ArrowArray*);
    void* private_data;
};

// The structure in a capsule of the interface, or null for anything else or one released.
template <class T>
const T* exported(py::handle capsule, const char* name) {
    if (!PyCapsule_CheckExact(capsule.ptr())) return nullptr;
    const auto* p = static_cast<const T*>(PyCapsule_GetPointer(capsule.ptr(), name));
    if (!p) PyErr_Clear();
    return p && p->release ? p : nullptr;
}

bool is_format(const ArrowSchema* schema, const char* format) {
    return schema && schema->format && std::strcmp(schema->format, format) == 0;
}

// Pillow marks no nulls; an array that might hold some is not read.
bool without_nulls(const ArrowArray& array) {
    return array.n_buffers >= 1 && array.buffers && (array.null_count == 0 || !array.buffers[0]);
}

// Samples first .. first + count of an array of uint8, or null.
const unsigned char* uint8_samples(const ArrowSchema* schema, const ArrowArray* array, std::int64_t first,
                                   std::int64_t count) {
    if (!is_format(schema, "C") || !array || array->n_buffers != 2 || !without_nulls(*array) || !array->buffers[1] ||
        array->offset < 0 || array->length < first + count)
        return nullptr;
    return static_cast<const unsigned char*>(array->buffers[1]) + array->offset + first;
}

// The first sample of an exported image of `pixels` pixels: one band as that many uint8, more
// as that many lists of 4 uint8, the layout in which Pillow keeps them.
const unsigned char* image_samples(const ArrowSchema& schema, const ArrowArray& array, std::int64_t pixels,
                                   std::size_t pixel_bytes) {
    if (array.length != pixels || array.offset < 0) return nullptr;
    if (pixel_bytes == 1) return uint8_samples(&schema, &array, 0, pixels);
    if (!is_format(&schema, "+w:4") || schema.n_children != 1 || !schema.children || array.n_children != 1 ||
        !array.children || !without_nulls(array))
        return nullptr;
    return uint8_samples(schema.children[0], array.children[0], array.offset * 4, pixels * 4);
}

std::size_t pillow_pixel_bytes(std::size_t bands) { return bands == 1 ? 1 : 4; }

// A view of a Pillow image's own memory, kept alive by `holder`; nothing where its Pillow
// shares none for it (older releases, an image in several blocks).
std::optional<fp::PixelView> shared_pixels(py::handle image, std::size_t width, std::size_t height, std::size_t bands,
                                           py::object& holder) {
    if (!py::hasattr(image, "__arrow_c_array__")) return std::nullopt;
    py::object capsules;
    try {
        capsules = image.attr("__arrow_c_array__")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;  // read another way, which reports any real fault itself
    }
    if (!PyTuple_Check(capsules.ptr()) || PyTuple_GET_SIZE(capsules.ptr()) != 2) return std::nullopt;
    const auto* schema = exported<ArrowSchema>(PyTuple_GET_ITEM(capsules.ptr(), 0), "arrow_schema");
    const auto* array = exported<ArrowArray>(PyTuple_GET_ITEM(capsules.ptr(), 1), "arrow_array");
    if (!schema || !array) return std::nullopt;
    const std::size_t pixel_bytes = pillow_pixel_bytes(bands);
    const unsigned char* data = image_samples(*schema, *array, static_cast<std::int64_t>(width * height), pixel_bytes);
    if (!data) return std::nullopt;
    holder = std::move(capsules);  // their release hands the memory back to Pillow
    return fp::PixelView{data, width, height, bands, pixel_bytes};
}

bool is_pillow_image(py::handle obj) {
    // Not imported here: a picture can only be a Pillow image once the host has imported Pillow.
    const py::object module = py::module_::import("sys").attr("modules").attr("get")("PIL.Image");
    if (module.is_none()) return false;
    const py::object type = py::getattr(module, "Image", py::none());
    return PyType_Check(type.ptr()) && py::isinstance(obj, type);
}

// The bytes that tobytes() gave, which must be `pixel_bytes` for each pixel.
py_buffer::HeldBuffer pixel_bytes_of(py::handle data, std::uint64_t w, std::uint64_t h, std::size_t pixel_bytes) {
    py_buffer::HeldBuffer bytes = py_buffer::buffer_arg(data, "a picture's tobytes()");
    const std::uint64_t length = bytes.size();
    // w * h * pixel_bytes == length, without overflow.
    const bool matches = (w == 0 || h == 0) ? length == 0
                                            : (length % pixel_bytes == 0 && (length / pixel_bytes) % w == 0 &&
                                               (length / pixel_bytes) / w == h);
    if (!matches)
        raise_text(PyExc_ValueError, "the picture's tobytes() gave " + std::to_string(length) + " bytes, not " +
                                         std::to_string(pixel_bytes) + " for each of its " + std::to_string(w) + "x" +
                                         std::to_string(h) + " pixels");
    return bytes;
}

}  // namespace

PictureReader::PictureReader(py::handle image) : image_(py::reinterpret_borrow<py::object>(image)) {
    if (const auto own = picture_pixels(image)) {
        whole_ = *own;
        width_ = own->width, height_ = own->height, bands_ = own->bands;
        return;
    }
    const std::string mode = py_convert::text_arg(image.attr("mode"), "a picture's mode");
    if (mode == "L") bands_ = 1;
    else if (mode == "RGB") bands_ = 3;
    else if (mode == "RGBA") bands_ = 4;
    else raise_text(PyExc_ValueError, "pictures of mode '" + mode + "' are not supported; use L, RGB or RGBA");
    py::tuple size = py::tuple(image.attr("size"));
    if (size.size() != 2) raise_text(PyExc_ValueError, "a picture's size is a pair (width, height)");
    const std::uint64_t w = count_of(size[0], "a picture's width"), h = count_of(size[1], "a picture's height");
    if (is_pillow_image(image)) {
        image.attr("load")();  // a picture opened from a file is read now, as tobytes() would
        width_ = static_cast<std::size_t>(w), height_ = static_cast<std::size_t>(h);  // Pillow's sides are 32-bit
        if (width_ != 0 && height_ != 0) whole_ = shared_pixels(image, width_, height_, bands_, holder_);
        return;
    }
    holder_ = image.attr("tobytes")();
    bytes_.emplace(pixel_bytes_of(holder_, w, h, bands_));
    width_ = static_cast<std::size_t>(w), height_ = static_cast<std::size_t>(h);
    whole_ = fp::PixelView{bytes_->data(), width_, height_, bands_, bands_};
}

void PictureReader::each_strip(const std::function<void(const fp::PixelView&)>& take) {
    if (width_ == 0 || height_ == 0) return;
    if (whole_) {
        py::gil_scoped_release unlocked;
        take(*whole_);
        return;
    }
    const std::size_t pixel_bytes = pillow_pixel_bytes(bands_);
    // RGB as Pillow keeps it, in 4 bytes a pixel: a plain copy, quicker than packing it into 3.
    const char* raw_mode = bands_ == 1 ? "L" : bands_ == 3 ? "RGBX" : "RGBA";
    const std::size_t rows = std::max<std::size_t>(1, kStripBytes / (width_ * pixel_bytes));
    for (std::size_t y = 0; y < height_; y += rows) {
        const std::size_t n = std::min(rows, height_ - y);
        // A picture of one strip is read as it is, its own memory having been offered already.
        const bool whole = n == height_;
        const py::object strip = whole ? image_ : image_.attr("crop")(py::make_tuple(0, y, width_, y + n));
        py::object holder;
        std::optional<py_buffer::HeldBuffer> bytes;
        std::optional<fp::PixelView> view;
        if (!whole) view = shared_pixels(strip, width_, n, bands_, holder);
        if (!view) {
            holder = strip.attr("tobytes")("raw", raw_mode);
            bytes.emplace(pixel_bytes_of(holder, width_, n, pixel_bytes));
            view = fp::PixelView{bytes->data(), width_, n, bands_, pixel_bytes};
        }
        py::gil_scoped_release unlocked;
        take(*view);
    }
}

}  // namespace qm::py_slotreel
