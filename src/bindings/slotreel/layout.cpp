// The layout side of quillmarsh.slotreel: the thumbnail configuration, how tables are cut into
// slots, and the tests of trailers and tables that detection is made of.
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/common/buffer.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/plist_py.hpp"
#include "bindings/common/records.hpp"
#include "bindings/slotreel/register.hpp"
#include "core/thumbs/config.hpp"
#include "core/thumbs/layout.hpp"

namespace th = qm::thumbs;
using qm::py_buffer::buffer_arg;
using qm::py_buffer::HeldBuffer;
using qm::py_convert::as_index;
using qm::py_convert::type_name;
using qm::py_convert::typed_arg;
using qm::py_errors::raise_text;

namespace qm::py_slotreel {

namespace {

constexpr const char* kU64 = "an integer from 0 to 2**64 - 1";

// The record class, made at import and kept for the interpreter's life.
py::handle layout_class;

// The arguments go by position, in the field order that register_records gives the class.
py::object layout_object(const th::Layout& l) { return layout_class(l.slot_count, l.trailer, l.strict, l.short_sides); }

// min_slots: None for no bound, else an integer (held within 64 bits).
std::optional<std::int64_t> min_slots_of(py::handle obj) {
    if (obj.is_none()) return std::nullopt;
    return py_convert::saturated_int64(obj);
}

// Names go through the core and back unchanged, lone surrogates included.
std::string name_bytes(py::handle name) {
    PyObject* b = PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    // Takes over the new reference; the bytes are copied into the string before it is dropped.
    const auto encoded = py::reinterpret_steal<py::bytes>(b);
    return std::string(HeldBuffer(encoded).view());
}

// The reverse of name_bytes, with the same error handler, so that a name with a lone surrogate
// survives the round trip.
py::str text_of(const std::string& utf8) {
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::list table_names(py::handle config) {
    std::vector<plist::Value> formats;
    {
        const HeldBuffer bytes = buffer_arg(config, "config");
        formats = th::configured_formats(bytes.view());
    }
    py::list out;
    for (const auto& format : formats) out.append(py::str(py_plist::from_value(format)) + py::str(th::kTableSuffix));
    return out;
}

// The Layout that `search`(table views, min_slots) finds without the lock, or None.
template <typename Search>
py::object search_layout(py::handle tables, py::handle min_slots, Search&& search) {
    // Everything that can raise a Python error or needs the lock is done before the search. t
    // stays in scope throughout and keeps the bytes behind the views alive.
    const Tables t = tables_of(tables);
    const auto bound = min_slots_of(min_slots);
    std::optional<th::Layout> found;
    {
        py::gil_scoped_release unlocked;
        found = search(t.views, bound);
    }
    return found ? layout_object(*found) : py::none();
}

py::object detect_layout(py::handle tables, py::handle min_slots) {
    return search_layout(tables, min_slots,
                         [](const auto& views, auto bound) { return th::detect_layout(views, bound); });
}

py::object detect_slot_count(py::handle tables, py::handle min_slots) {
    py::object found = detect_layout(tables, min_slots);
    return found.is_none() ? found : found.attr("slot_count");
}

// Takes the tables as detect_layout does, but pairs each view with its name, since names and views
// share their indexes.
py::str describe(py::handle tables, py::handle min_slots) {
    const Tables t = tables_of(tables);
    min_slots_of(min_slots);  // the same arguments as detect_layout
    std::vector<th::NamedTable> named;
    for (std::size_t i = 0; i < t.names.size(); ++i) named.push_back({name_bytes(t.names[i]), t.views[i]});
    // The text is made from the integer as given, not from the bound held within 64 bits, so a
    // huge min_slots is shown in full; None is shown as "None".
    const std::string min_text = py::str(min_slots.is_none() ? min_slots : as_index(min_slots)).cast<std::string>();
    std::string text;
    {
        py::gil_scoped_release unlocked;
        text = th::describe(named, min_text);
    }
    return text_of(text);
}

py::tuple sides(py::handle trailer, py::handle short_sides) {
    const HeldBuffer b = buffer_arg(trailer, "trailer");
    const th::Sides s = th::sides(b.view(), typed_arg<bool>(short_sides, "short", "a bool"));
    return py::make_tuple(s.width, s.height);
}

py::int_ block_bytes(py::handle width, py::handle height) {
    // Sides may be 0 here. The largest, 4294967295, make 2^30 blocks of 4 pixels each way, so 2^60
    // blocks, which still fits in 64 bits.
    const std::uint64_t blocks = th::block_count(side_of(width, "width", 0), side_of(height, "height", 0));
    // In Python's arithmetic: the bytes of the largest sides are 2^64, one past 64 bits.
    return py::int_(blocks) * py::int_(th::kBlockBytes);
}

py::bytes trailer(py::handle data, py::handle slot_size, py::handle index, py::handle size) {
    const HeldBuffer table = table_of(data);
    const auto t =
        th::trailer_at(table.view(), typed_arg<std::uint64_t>(slot_size, "slot_size", kU64),
                       typed_arg<std::uint64_t>(index, "index", kU64), typed_arg<std::uint64_t>(size, "size", kU64));
    return py::bytes(t.data(), t.size());
}

bool random_uuid(py::handle b) {
    const HeldBuffer bytes = buffer_arg(b, "b");
    return th::random_uuid(bytes.view());
}

bool trailer_valid(py::handle trailer, py::handle slot_size, py::handle strict, py::handle short_sides) {
    const HeldBuffer b = buffer_arg(trailer, "trailer");
    return th::trailer_valid(b.view(), typed_arg<std::uint64_t>(slot_size, "slot_size", kU64),
                             typed_arg<bool>(strict, "strict", "a bool"),
                             typed_arg<bool>(short_sides, "short", "a bool"));
}

py::list divisors(py::handle n) {
    const py::int_ i = as_index(n);
    if (PyObject_RichCompareBool(i.ptr(), py::int_(0).ptr(), Py_LT) == 1)
        raise_text(PyExc_ValueError, "n must not be negative");
    const unsigned long long value = PyLong_AsUnsignedLongLong(i.ptr());  // OverflowError beyond 64 bits
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    std::vector<std::uint64_t> found;
    {
        py::gil_scoped_release unlocked;
        found = th::divisors(value);
    }
    py::list out;
    for (auto d : found) out.append(d);
    return out;
}

bool looks_like_table(py::handle data, py::handle layout) {
    const HeldBuffer table = table_of(data);
    const th::Layout l = layout_of(layout);
    // Checked while the lock is still held, as raising needs it. layout_of itself lets a count of
    // 0 through.
    if (l.slot_count == 0) raise_zero_count();
    py::gil_scoped_release unlocked;
    return th::looks_like_table(table.view(), l);
}

py::object find(py::handle tables, py::handle min_slots, py::handle trailer_length, py::handle strict,
                py::handle short_sides) {
    const auto length = typed_arg<std::uint64_t>(trailer_length, "trailer", kU64);
    const bool is_strict = typed_arg<bool>(strict, "strict", "a bool");
    const bool is_short = typed_arg<bool>(short_sides, "short", "a bool");
    return search_layout(tables, min_slots, [&](const auto& views, auto bound) {
        return th::find(views, bound, length, is_strict, is_short);
    });
}

void register_constants(py::module_ m) {
    m.attr("TRAILER") = th::kTrailer;
    m.attr("BLOCK_BYTES") = th::kBlockBytes;
    m.attr("MAX_SIDE") = th::kMaxSide;
    // Filled completely before it is published, as Python code sees tuples as unchanging.
    py::tuple others(th::kOtherTrailers.size());
    for (std::size_t i = 0; i < th::kOtherTrailers.size(); ++i) others[i] = th::kOtherTrailers[i];
    m.attr("OTHER_TRAILERS") = others;
}

void register_records(py::module_ m) {
    auto builtins = py::module_::import("builtins");
    py::object int_type = builtins.attr("int"), bool_type = builtins.attr("bool");

    py::dict layout_ns;
    layout_ns["__doc__"] = "How a phone's thumbnail tables are cut into slots.";
    layout_ns["known"] = builtins.attr("property")(
        py::cpp_function([](py::handle self) -> bool {
            const py::object trailer_length = self.attr("trailer");
            // Needs the standard trailer length and the strict flag together. Layout(12) with its
            // defaults is known; the same with strict=False is not. short_sides plays no part.
            return trailer_length.equal(py::int_(th::kTrailer)) && py::bool_(self.attr("strict"));
        }),
        py::none(), py::none(), "Whether this is a layout a real iOS has used, not a guess at a newer one.");
    // slot_count has no default and must be given; the other fields fall back to the usual layout.
    // release() gives up ownership on purpose: the static handle never drops its reference, so
    // nothing is freed after the interpreter has shut down.
    layout_class = py_records::make_record(m, "Layout",
                                           {{"slot_count", int_type, std::nullopt},
                                            {"trailer", int_type, py::int_(th::kTrailer)},
                                            {"strict", bool_type, py::bool_(true)},
                                            {"short_sides", bool_type, py::bool_(false)}},
                                           layout_ns, true)
                       .release();

    py_errors::make_exception(
        m, "UnsupportedLayout", PyExc_RuntimeError,
        "The image cache is there, but its tables aren't laid out in any way this version knows.");
}

}  // namespace

// Turns a Python integer into an unsigned count. A number too large for int64 arrives as the int64
// maximum and becomes the uint64 maximum, so it stays a "larger than anything" value instead of
// wrapping. Negative numbers raise, with `what` naming the argument.
std::uint64_t count_of(py::handle obj, const char* what) {
    const std::int64_t v = py_convert::saturated_int64(obj);
    if (v < 0) raise_text(PyExc_ValueError, std::string(what) + " must not be negative");
    if (v == std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// The comparison is made in 64 bits, before narrowing: 4294967296 is refused instead of turning
// into 0, and -1 is below a `least` of 0. Integers beyond 64 bits are held at the int64 limits and
// fail the same test.
std::uint32_t side_of(py::handle obj, const std::string& what, std::uint32_t least) {
    const std::int64_t v = py_convert::saturated_int64(obj);
    if (v < least || v > UINT32_MAX)
        raise_text(PyExc_ValueError, what + " must be between " + std::to_string(least) + " and 4294967295");
    return static_cast<std::uint32_t>(v);
}

// A Layout is passed through as the same object. Anything else becomes the single argument of the
// class, so a bare slot count gets the default trailer, strict and short_sides.
py::object to_layout(py::handle layout) {
    if (py::isinstance(layout, layout_class)) return py::reinterpret_borrow<py::object>(layout);
    return layout_class(layout);
}

// Copies the record into the core's struct, after which the core can work without the lock. The
// counts go through count_of, so a negative one raises and a huge one is held at the maximum. A
// slot_count of 0 is accepted; a caller that cannot work with it calls raise_zero_count.
th::Layout layout_of(py::handle obj) {
    py::object l = to_layout(obj);
    th::Layout out;
    out.slot_count = count_of(l.attr("slot_count"), "slot_count");
    out.trailer = count_of(l.attr("trailer"), "trailer");
    out.strict = py::bool_(l.attr("strict"));
    out.short_sides = py::bool_(l.attr("short_sides"));
    return out;
}

// Gives Python's own exception for a division by zero, in place of a division in C++, where it
// would be undefined.
void raise_zero_count() {
    raise_text(PyExc_ZeroDivisionError, "integer division by zero: the layout's slot_count is 0");
}

// Insists on bytes, not on any object with a buffer: bytes cannot change, so the core may read
// them while other Python threads run. A bytearray is refused.
HeldBuffer table_of(py::handle obj) {
    if (!PyBytes_Check(obj.ptr())) raise_text(PyExc_TypeError, "table contents must be bytes, not " + type_name(obj));
    return HeldBuffer(obj);
}

// Names, contents and views are parallel: index i is the same table in all three, in the dict's
// order. The result holds references of its own, so the tables stay alive even if the dict is
// changed while the lock is released.
Tables tables_of(py::handle obj) {
    if (!PyDict_Check(obj.ptr()))
        raise_text(PyExc_TypeError, "tables must be a dict of table name to bytes, not " + type_name(obj));
    Tables t;
    for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
        if (!PyUnicode_Check(item.first.ptr()))
            raise_text(PyExc_TypeError, "table names must be str, not " + type_name(item.first));
        t.names.push_back(py::reinterpret_borrow<py::object>(item.first));
        t.contents.push_back(table_of(item.second));
    }
    // Taken in a second pass, once contents has stopped growing and its elements no longer move.
    for (const auto& c : t.contents) t.views.push_back(c.view());
    return t;
}

void register_layout(py::module_ m) {
    register_constants(m);
    register_records(m);

    m.def("table_names", &table_names, py::arg("config"),
          "The table file names that the thumbnailConfiguration property list names, in its order.\n"
          "Raises ValueError for bytes that are no property list, or one whose top level is no "
          "dictionary.");
    m.def("detect_layout", &detect_layout, py::arg("tables"), py::arg("min_slots") = 1,
          "The Layout of the tables (dict of file name to bytes), or None when no attempt fits.");
    m.def("detect_slot_count", &detect_slot_count, py::arg("tables"), py::arg("min_slots") = 1,
          "The slot_count of the Layout that detect_layout gives, or None.");
    m.def("describe", &describe, py::arg("tables"), py::arg("min_slots"),
          "One log line with what it takes to work out the layout of tables that detection did not find.");

    m.def("_layout", &to_layout, py::arg("layout"));
    m.def("_sides", &sides, py::arg("trailer"), py::arg("short"));
    m.def("_block_bytes", &block_bytes, py::arg("width"), py::arg("height"));
    m.def("_trailer", &trailer, py::arg("data"), py::arg("slot_size"), py::arg("index"),
          py::arg("size") = py::int_(th::kTrailer));
    m.def("_random_uuid", &random_uuid, py::arg("b"));
    m.def("_trailer_valid", &trailer_valid, py::arg("trailer"), py::arg("slot_size"),
          py::arg("strict") = py::bool_(true), py::arg("short") = py::bool_(false));
    m.def("_divisors", &divisors, py::arg("n"));
    m.def("_looks_like_table", &looks_like_table, py::arg("data"), py::arg("layout"));
    m.def("_find", &find, py::arg("tables"), py::arg("min_slots"), py::arg("trailer"), py::arg("strict"),
          py::arg("short") = py::bool_(false));
}

}  // namespace qm::py_slotreel
