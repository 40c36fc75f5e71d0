#pragma once
// The pixels of a picture that the fingerprints measure: the module's own Picture, a Pillow
// image, or any object with `mode` (L, RGB or RGBA), `size` and `tobytes()`.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <optional>

#include "bindings/common/buffer.hpp"
#include "core/fingerprint/fingerprint.hpp"

namespace qm::py_slotreel {

namespace py = pybind11;

class PictureReader {
public:
    // Reads what the picture is; a ValueError for a mode other than L, RGB or RGBA or a size
    // that is not a pair, or (from tobytes()) pixels that do not fill the size.
    explicit PictureReader(py::handle image);
    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t bands() const { return bands_; }
    // Gives every row to `take`, top to bottom, a strip at a time, with the interpreter's lock
    // released while `take` runs.
    void each_strip(const std::function<void(const fingerprint::PixelView&)>& take);

private:
    py::object image_;
    std::size_t width_ = 0, height_ = 0, bands_ = 0;
    // The whole picture, when it is read at once; otherwise a Pillow image read in strips.
    std::optional<fingerprint::PixelView> whole_;
    py::object holder_;  // what keeps the whole picture's memory alive
    std::optional<py_buffer::HeldBuffer> bytes_;
};

}  // namespace qm::py_slotreel
