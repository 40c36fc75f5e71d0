// Picture fingerprints of quillmarsh.slotreel: the difference hash, the distance between
// hashes, and the blank test.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "bindings/common/buffer.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/slotreel/register.hpp"
#include "core/thumbs/fingerprint.hpp"

namespace th = qm::thumbs;
using qm::py_errors::raise_text;

namespace qm::py_slotreel {

namespace {

// The pixels of the module's own picture, or of any picture with `mode`, `size` and
// `tobytes()` in mode L, RGB or RGBA (a Pillow image).
class Pixels {
public:
    // The module's own picture is viewed in place: view_ borrows its pixels, data_ and bytes_ stay
    // empty, and the caller's image has to outlive this object. Other pictures are asked for
    // tobytes(), and that result is held here.
    explicit Pixels(py::handle image) {
        if (const auto own = picture_pixels(image)) {
            view_ = *own;
            return;
        }
        const std::string mode = py::str(image.attr("mode")).cast<std::string>();
        // A mode that is not matched raises, so bands is 1, 3 or 4 from here on and can be divided
        // by.
        std::size_t bands = 0;
        if (mode == "L") bands = 1;
        else if (mode == "RGB") bands = 3;
        else if (mode == "RGBA") bands = 4;
        else raise_text(PyExc_ValueError, "pictures of mode '" + mode + "' are not supported; use L, RGB or RGBA");
        py::tuple size = py::tuple(image.attr("size"));
        if (size.size() != 2) raise_text(PyExc_ValueError, "a picture's size is a pair (width, height)");
        const std::uint64_t w = count_of(size[0], "a picture's width"), h = count_of(size[1], "a picture's height");
        data_ = image.attr("tobytes")();
        bytes_.emplace(data_);
        // An RGB picture of 2x3 needs 18 bytes: 18 / 3 is 6 pixels, 6 % 2 is 0 and 6 / 2 is the
        // height 3. A picture with a zero side must come with no bytes, and is settled before the
        // division by w.
        const std::uint64_t length = bytes_->size();
        // w * h * bands == length, without overflow.
        const bool matches = (w == 0 || h == 0)
                                 ? length == 0
                                 : (length % bands == 0 && (length / bands) % w == 0 && (length / bands) / w == h);
        if (!matches)
            raise_text(PyExc_ValueError, "the picture's tobytes() gave " + std::to_string(length) + " bytes, not " +
                                             std::to_string(bands) + " for each of its " + std::to_string(w) + "x" +
                                             std::to_string(h) + " pixels");
        view_ = {bytes_->data(), static_cast<std::size_t>(w), static_cast<std::size_t>(h), bands};
    }
    const th::PixelView& view() const { return view_; }

private:
    // Declared before bytes_ so that it is destroyed after it: the buffer is let go before the
    // object it reads.
    py::object data_;
    std::optional<py_buffer::HeldBuffer> bytes_;
    th::PixelView view_;
};

// Reading the picture calls into Python and so needs the lock; the hash itself works on the plain
// view and runs without it.
py::int_ dhash(py::handle image) {
    const Pixels p(image);
    std::uint64_t value;
    {
        py::gil_scoped_release unlocked;
        value = th::dhash(p.view());
    }
    return py::int_(value);
}

bool is_blank(py::handle image) {
    const Pixels p(image);
    // Declared after p, so it is destroyed first: the lock is held again when p drops its Python
    // references.
    py::gil_scoped_release unlocked;
    return th::is_blank(p.view());
}

// A hash as an integer: numbers that are not integers are cut to their integer part.
py::object hash_of(py::handle h, py::handle number_type) {
    if (PyLong_Check(h.ptr())) return py::reinterpret_borrow<py::object>(h);
    // Text is refused here, since PyNumber_Long would otherwise parse a string such as "12" as a
    // number.
    if (!PyFloat_Check(h.ptr()) && !py::isinstance(h, number_type))
        raise_text(PyExc_TypeError, "hashes must be numbers, not " + py_convert::type_name(h));
    // Cuts toward zero: 3.9 gives 3 and -3.9 gives -3. NaN and infinity raise.
    PyObject* i = PyNumber_Long(h.ptr());
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(i);
}

// Empty for an integer that is negative or needs more than 64 bits, which sends nearest_distance
// to Python's arithmetic.
std::optional<std::uint64_t> as_u64(py::handle i) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(i.ptr());
    // The error mark is also the valid value 2^64 - 1, so only a pending exception tells the two
    // apart. It is cleared because the caller carries on.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(v);
}

py::int_ nearest_distance(py::handle hashes, py::handle value) {
    const py::int_ v = py_convert::as_index(value);
    const auto v64 = as_u64(v);
    const py::object number_type = py::module_::import("numbers").attr("Number");
    std::optional<long long> best;
    for (auto item : py::iter(hashes)) {
        const py::object h = hash_of(item, number_type);
        const auto h64 = as_u64(h);
        // Both ways count the bits set in the XOR: 5 and 3 give 6, binary 110, so the distance is
        // 2.
        long long d;
        if (h64 && v64) d = th::hamming(*h64, *v64);
        else d = (h ^ v).attr("bit_count")().cast<long long>();  // beyond 64 bits: Python's own
        if (!best || d < *best) best = d;
        // Nothing can be nearer than 0, so the remaining hashes are neither fetched nor checked
        // for their type.
        if (*best == 0) break;
    }
    return py::int_(best.value_or(64));
}

}  // namespace

void register_fingerprints(py::module_ m) {
    m.def("dhash", &dhash, py::arg("image"),
          "A 64-bit difference hash of a picture (the module's Picture, or one with mode L, RGB or RGBA, "
          "size and tobytes()).");
    m.def("nearest_distance", &nearest_distance, py::arg("hashes"), py::arg("value"),
          "The fewest bits by which value differs from any of hashes; 64 when there are none.");
    m.def("is_blank", &is_blank, py::arg("image"),
          "Whether the picture is of nearly one colour: the standard deviation of its samples is under 2.");
}

}  // namespace qm::py_slotreel
