#pragma once
// The parts of quillmarsh.slotreel, each binding its own types and functions into the module,
// and what they share: the tables and layouts they are given, and the Picture type.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/common/buffer.hpp"
#include "core/fingerprint/fingerprint.hpp"
#include "core/thumbs/layout.hpp"

namespace qm::py_slotreel {

namespace py = pybind11;

// Constants, Layout, UnsupportedLayout, the configuration, detection and the table tests.
void register_layout(py::module_ m);
// Picture: a decoded preview.
void register_picture(py::module_ m);
// Slot, the walk over a table's slots, decode and order_tables.
void register_slots(py::module_ m);
// dhash, nearest_distance, is_blank.
void register_fingerprints(py::module_ m);

// -- shared by the parts --------------------------------------------------------------------

// A count or a length from Python: negative is a ValueError naming `what`, beyond 64 bits is
// held at the top (nothing that large fits in memory, so it acts the same).
std::uint64_t count_of(py::handle obj, const char* what);

// A side of a picture from Python, for the core's 32 bits: a ValueError naming `what` outside
// `least` to 2^32 - 1.
std::uint32_t side_of(py::handle obj, const std::string& what, std::uint32_t least);

// A layout argument: a Layout, or what Layout() takes (a slot count).
py::object to_layout(py::handle layout);
thumbs::Layout layout_of(py::handle obj);

[[noreturn]] void raise_zero_count();

// The contents of one table, which must be bytes, held for reading without the lock.
py_buffer::HeldBuffer table_of(py::handle obj);

// Table names and contents of a dict of name to bytes, in the dictionary's order, held for
// reading without the lock.
struct Tables {
    std::vector<py::object> names;
    std::vector<py_buffer::HeldBuffer> contents;
    std::vector<std::string_view> views;
};
Tables tables_of(py::handle obj);

// A new Picture of `pixels` (R, G, B a pixel, rows from the top), which it keeps.
py::object new_picture(std::uint32_t width, std::uint32_t height, py::bytes pixels);
// The pixels of `obj` when it is a Picture, else nothing.
std::optional<fingerprint::PixelView> picture_pixels(py::handle obj);

}  // namespace qm::py_slotreel
