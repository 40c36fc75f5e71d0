// quillmarsh.slotreel: the phone's thumbnail tables, their previews and picture fingerprints.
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
#include "bindings/common/errors.hpp"
#include "bindings/common/plist_py.hpp"
#include "bindings/common/records.hpp"
#include "core/thumbs/astc.hpp"
#include "core/thumbs/fingerprint.hpp"
#include "core/thumbs/layout.hpp"

namespace py = pybind11;
namespace th = qm::thumbs;

namespace {

constexpr const char* kFormatsKey = "PLThumbnailManagerThumbnailFormatsKey";
constexpr const char* kTableSuffix = ".ithmb";

// The record classes, made at import and kept for the interpreter's life.
py::handle layout_class, slot_class;

std::string type_name(py::handle obj) { return py::str(py::type::of(obj).attr("__name__")).cast<std::string>(); }

[[noreturn]] void raise(PyObject* kind, const std::string& text) {
    PyErr_SetString(kind, text.c_str());
    throw py::error_already_set();
}

// Called before a layout with no slots reaches the core from looks_like_table, order_tables or a
// slot walk. Division by zero is undefined in C++, whereas a Python caller can catch
// ZeroDivisionError.
[[noreturn]] void raise_zero_count() {
    raise(PyExc_ZeroDivisionError, "integer division by zero: the layout's slot_count is 0");
}

using qm::py_buffer::HeldBuffer;

// The view borrows the object's storage, so it is valid only while the bytes object lives. The
// macros do not check the type; callers go through table_bytes first.
std::string_view bytes_view(py::handle b) {
    return {PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

// Only bytes will do, not bytearray or memoryview: bytes cannot change, so the core may read them
// while the lock is released and other Python threads run.
py::bytes table_bytes(py::handle obj) {
    if (!PyBytes_Check(obj.ptr())) raise(PyExc_TypeError, "table contents must be bytes, not " + type_name(obj));
    return py::reinterpret_borrow<py::bytes>(obj);
}

// Takes integers and objects with __index__, and refuses floats: 3.0 raises TypeError instead of
// being cut to 3.
py::int_ as_index(py::handle obj) {
    PyObject* i = PyNumber_Index(obj.ptr());
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(i);
}

// A count or a length from Python: negative is an error, beyond 64 bits is held at the top
// (nothing that large fits in memory, so it acts the same).
std::uint64_t count_of(py::handle obj, const char* what) {
    py::int_ i = as_index(obj);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // The read is signed, so 2**63 already overflows and becomes 2**64 - 1, while 2**63 - 1 is
    // still kept exactly.
    if (overflow > 0) return std::numeric_limits<std::uint64_t>::max();
    if (overflow < 0 || v < 0) raise(PyExc_ValueError, std::string(what) + " must not be negative");
    return static_cast<std::uint64_t>(v);
}

// min_slots: None for no bound, else an integer (held within 64 bits).
std::optional<std::int64_t> min_slots_of(py::handle obj) {
    if (obj.is_none()) return std::nullopt;
    py::int_ i = as_index(obj);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    // Unlike in count_of, a negative number is no error here: -5 stays -5, and -2**70 is held at
    // the lowest 64-bit value.
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    return v;
}

// A Layout passes through as the same object. Anything else is taken as the slot count of a new
// Layout with the default trailer, strict and short_sides, which is how a bare number can stand
// for a layout.
py::object to_layout(py::handle layout) {
    if (py::isinstance(layout, layout_class)) return py::reinterpret_borrow<py::object>(layout);
    return layout_class(layout);
}

// Copies a Python layout into the core's struct so that it can be used without the lock. The
// counts are checked here, so a Layout holding a negative slot_count or trailer raises ValueError
// at this point; the two flags go by truthiness.
th::Layout layout_of(py::handle obj) {
    py::object l = to_layout(obj);
    th::Layout out;
    out.slot_count = count_of(l.attr("slot_count"), "slot_count");
    out.trailer = count_of(l.attr("trailer"), "trailer");
    out.strict = py::bool_(l.attr("strict"));
    out.short_sides = py::bool_(l.attr("short_sides"));
    return out;
}

// The arguments are positional, so their order must match the fields given to make_record for
// Layout.
py::object layout_object(const th::Layout& l) {
    return layout_class(l.slot_count, l.trailer, l.strict, l.short_sides);
}

// Table names and contents, in the dictionary's order, with references that keep the bytes
// alive while the lock is released.
struct Tables {
    // The three lists run in parallel: entry i of each belongs to the same table. The views point
    // into the storage of the bytes objects, not into the vector, so they stay valid when contents
    // grows or the struct is moved.
    std::vector<py::object> names;
    std::vector<py::bytes> contents;
    std::vector<std::string_view> views;
};

Tables tables_of(py::handle obj) {
    if (!PyDict_Check(obj.ptr()))
        raise(PyExc_TypeError, "tables must be a dict of table name to bytes, not " + type_name(obj));
    Tables t;
    for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
        if (!PyUnicode_Check(item.first.ptr()))
            raise(PyExc_TypeError, "table names must be str, not " + type_name(item.first));
        t.names.push_back(py::reinterpret_borrow<py::object>(item.first));
        t.contents.push_back(table_bytes(item.second));
        t.views.push_back(bytes_view(t.contents.back()));
    }
    return t;
}

// Names go through the core and back unchanged, lone surrogates included.
std::string name_bytes(py::handle name) {
    PyObject* b = PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b).cast<std::string>();
}

// The reverse of name_bytes. It needs the same error handler, or a table name with a lone
// surrogate would make describe raise instead of returning its line.
py::str text_of(const std::string& utf8) {
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// ---------------------------------------------------------------------------------------
// Layout

py::list table_names(py::handle config) {
    py::object top = qm::py_plist::loads(config);
    if (!py::isinstance<py::dict>(top))
        raise(PyExc_ValueError, "the thumbnail configuration's top level is " + type_name(top) +
                                    ", not a dictionary");
    py::list out;
    py::dict d = top.cast<py::dict>();
    // A configuration without the key names no tables and gives an empty list; a key that holds
    // something other than an array is an error.
    if (!d.contains(kFormatsKey)) return out;
    py::object entries = d[kFormatsKey];
    if (!py::isinstance<py::list>(entries))
        raise(PyExc_ValueError, std::string("the thumbnail configuration's ") + kFormatsKey + " is " +
                                    type_name(entries) + ", not an array");
    // Entries go through str, so a number works like a text: 4031 becomes "4031.ithmb".
    for (auto entry : entries) out.append(py::str(entry) + py::str(kTableSuffix));
    return out;
}

// Arguments are turned into C++ values while the lock is held, and the search then runs without
// it. t keeps the bytes alive for that time, even if another thread empties the dictionary.
py::object detect_layout(py::handle tables, py::handle min_slots) {
    const Tables t = tables_of(tables);
    const auto bound = min_slots_of(min_slots);
    std::optional<th::Layout> found;
    {
        py::gil_scoped_release unlocked;
        found = th::detect_layout(t.views, bound);
    }
    return found ? layout_object(*found) : py::none();
}

py::object detect_slot_count(py::handle tables, py::handle min_slots) {
    py::object found = detect_layout(tables, min_slots);
    return found.is_none() ? found : found.attr("slot_count");
}

py::str describe(py::handle tables, py::handle min_slots) {
    const Tables t = tables_of(tables);
    min_slots_of(min_slots);  // the same arguments as detect_layout
    std::vector<th::NamedTable> named;
    for (std::size_t i = 0; i < t.names.size(); ++i) named.push_back({name_bytes(t.names[i]), t.views[i]});
    // Uses Python's own text of the number, so a bound beyond 64 bits is printed in full and not
    // as the value it was held at. No bound prints as "None".
    const std::string min_text = py::str(min_slots.is_none() ? min_slots : as_index(min_slots)).cast<std::string>();
    std::string text;
    {
        py::gil_scoped_release unlocked;
        text = th::describe(named, min_text);
    }
    return text_of(text);
}

py::tuple sides(py::handle trailer, bool short_sides) {
    const HeldBuffer b(trailer);
    const th::Sides s = th::sides(b.view(), short_sides);
    return py::make_tuple(s.width, s.height);
}

py::int_ block_bytes(py::handle width, py::handle height) {
    // Python's own arithmetic: exact for every integer, which 64 bits are not.
    py::int_ w = as_index(width), h = as_index(height), four(4);
    // Adding 3 before the floor division rounds up to whole 4x4 blocks: a 100x75 picture is 25
    // blocks across and 78 // 4 = 19 down, 475 blocks in all.
    py::object across = (w + py::int_(3)).attr("__floordiv__")(four);
    py::object down = (h + py::int_(3)).attr("__floordiv__")(four);
    return across * down * py::int_(th::kBlockBytes);
}

// The result is a copy, so it does not keep the whole table in memory. pybind11 refuses negative
// numbers for the three unsigned arguments.
py::bytes trailer(py::handle data, std::uint64_t slot_size, std::uint64_t index, std::uint64_t size) {
    py::bytes table = table_bytes(data);
    const auto t = th::trailer_at(bytes_view(table), slot_size, index, size);
    return py::bytes(t.data(), t.size());
}

bool random_uuid(py::handle b) {
    const HeldBuffer bytes(b);
    return th::random_uuid(bytes.view());
}

bool trailer_valid(py::handle trailer, std::uint64_t slot_size, bool strict, bool short_sides) {
    const HeldBuffer b(trailer);
    return th::trailer_valid(b.view(), slot_size, strict, short_sides);
}

py::list divisors(py::handle n) {
    const py::int_ i = as_index(n);
    // Compared in Python before the cast, so each negative number, however large, raises this
    // ValueError and not the cast's error.
    if (PyObject_RichCompareBool(i.ptr(), py::int_(0).ptr(), Py_LT) == 1)
        raise(PyExc_ValueError, "n must not be negative");
    const auto value = i.cast<std::uint64_t>();  // OverflowError beyond 64 bits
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
    py::bytes table = table_bytes(data);
    const th::Layout l = layout_of(layout);
    // Must come before the release below, because raising a Python error needs the lock.
    if (l.slot_count == 0) raise_zero_count();
    py::gil_scoped_release unlocked;
    return th::looks_like_table(bytes_view(table), l);
}

// Searches with the trailer length and flags that the caller fixes, whereas detect_layout takes
// only the tables and the bound.
py::object find(py::handle tables, py::handle min_slots, std::uint64_t trailer_length, bool strict,
                bool short_sides) {
    const Tables t = tables_of(tables);
    const auto bound = min_slots_of(min_slots);
    std::optional<th::Layout> found;
    {
        py::gil_scoped_release unlocked;
        found = th::find(t.views, bound, trailer_length, strict, short_sides);
    }
    return found ? layout_object(*found) : py::none();
}

// ---------------------------------------------------------------------------------------
// The picture that decode gives: width, height, mode "RGB", size and tobytes(), like a Pillow
// image, and the buffer protocol. Written against the C API rather than pybind11 because
// Pillow's decoders refuse a buffer whose type has a release hook, which pybind11 always
// installs; this buffer is a plain view of the pixels and needs none.

struct PictureObject {
    // Must be the first member: CPython reads the reference count and the type at the start of the
    // object, and the casts below rely on it.
    PyObject_HEAD
    std::uint32_t width;
    std::uint32_t height;
    PyObject* pixels;  // bytes: R, G, B a pixel, rows from the top
};

// Set once by register_picture. new_picture allocates from it and Pixels compares types with it,
// so it must be set before either runs.
PyTypeObject* picture_type = nullptr;

// An instance of a heap type owns a reference to its type. The type is read first because self is
// gone after tp_free, and its reference is dropped last because tp_free belongs to it. pixels may
// still be null if the object was never filled.
void picture_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<PictureObject*>(self)->pixels);
    type->tp_free(self);
    Py_DECREF(type);
}

// Gives out a read-only view, so a request for a writable buffer fails with BufferError. The view
// holds a reference to the picture, which owns the pixels, so the memory outlives every other
// reference to the picture.
int picture_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    PyObject* pixels = reinterpret_cast<PictureObject*>(self)->pixels;
    return PyBuffer_FillInfo(view, self, PyBytes_AS_STRING(pixels), PyBytes_GET_SIZE(pixels), 1, flags);
}

PyObject* picture_width(PyObject* self, void*) {
    return PyLong_FromUnsignedLong(reinterpret_cast<PictureObject*>(self)->width);
}

PyObject* picture_height(PyObject* self, void*) {
    return PyLong_FromUnsignedLong(reinterpret_cast<PictureObject*>(self)->height);
}

PyObject* picture_mode(PyObject*, void*) { return PyUnicode_FromString("RGB"); }

PyObject* picture_size(PyObject* self, void*) {
    const auto* p = reinterpret_cast<PictureObject*>(self);
    // The format k reads an unsigned long from the variable arguments, which are not converted for
    // it; without the casts a 32-bit side would be read wrongly where long has 64 bits.
    return Py_BuildValue("(kk)", static_cast<unsigned long>(p->width), static_cast<unsigned long>(p->height));
}

// Returns the stored object with a new reference, not a copy; sharing does no harm because bytes
// cannot change.
PyObject* picture_tobytes(PyObject* self, PyObject*) {
    PyObject* pixels = reinterpret_cast<PictureObject*>(self)->pixels;
    Py_INCREF(pixels);
    return pixels;
}

PyObject* picture_repr(PyObject* self) {
    const auto* p = reinterpret_cast<PictureObject*>(self);
    return PyUnicode_FromFormat("<quillmarsh.slotreel.Picture RGB %ux%u>", p->width, p->height);
}

PyGetSetDef picture_getset[] = {
    {"width", picture_width, nullptr, "Width in pixels.", nullptr},
    {"height", picture_height, nullptr, "Height in pixels.", nullptr},
    {"mode", picture_mode, nullptr, "Always \"RGB\": 8-bit red, green and blue.", nullptr},
    {"size", picture_size, nullptr, "The pair (width, height).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef picture_methods[] = {
    {"tobytes", picture_tobytes, METH_NOARGS, "The pixels as bytes: R, G, B a pixel, rows from the top."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot picture_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(picture_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(picture_repr)},
    {Py_tp_getset, picture_getset},
    {Py_tp_methods, picture_methods},
    {Py_bf_getbuffer, reinterpret_cast<void*>(picture_getbuffer)},
    {Py_tp_doc, const_cast<char*>("A decoded preview, 8-bit RGB. Its buffer holds the pixels, so "
                                  "Image.frombuffer(p.mode, p.size, p) reads them straight from it.")},
    {0, nullptr},
};

// Python code cannot create a Picture itself, so the getters and the buffer can rely on pixels
// being set. Without the base type flag it cannot be subclassed either, which makes the exact type
// comparison in Pixels sufficient.
PyType_Spec picture_spec = {"quillmarsh.slotreel.Picture", sizeof(PictureObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, picture_slots};

// Takes over the caller's reference to pixels, which picture_dealloc later drops. Nothing here
// compares the sizes: pixels must hold width * height * 3 bytes, because Pixels later reads it by
// those numbers.
py::object new_picture(std::uint32_t width, std::uint32_t height, py::bytes pixels) {
    PyObject* obj = picture_type->tp_alloc(picture_type, 0);
    if (!obj) throw py::error_already_set();
    auto* p = reinterpret_cast<PictureObject*>(obj);
    p->width = width;
    p->height = height;
    p->pixels = pixels.release().ptr();
    return py::reinterpret_steal<py::object>(obj);
}

// ---------------------------------------------------------------------------------------
// Slots and previews

// The walk of iter_slots. Like a generator, it does nothing until the first record is asked
// for, and once it has ended or failed it stays ended.
class SlotIterator {
public:
    // Only stores the arguments, so a wrong type or a zero slot count raises at the first next.
    SlotIterator(py::object data, py::object layout) : data_(std::move(data)), layout_(std::move(layout)) {}

    py::object next() {
        // The lock is released during the search for a slot, so a second thread can get in here.
        // The flag is read and set under the lock and gives that thread a ValueError, as a running
        // generator does.
        if (busy_) raise(PyExc_ValueError, "this walk of iter_slots is already running");
        if (done_) throw py::stop_iteration();
        busy_ = true;
        // Clears the flag on every way out, exceptions included. It outlives the inner block that
        // releases the lock, so the flag is written with the lock held.
        struct Idle {
            bool& busy;
            ~Idle() { busy = false; }
        } idle{busy_};
        std::optional<th::SlotRef> slot;
        try {
            if (!walker_) start();
            py::gil_scoped_release unlocked;
            slot = walker_->next();
        } catch (...) {
            // Leaving the try block has already taken the lock back, which finish needs to drop
            // Python references.
            finish();
            throw;
        }
        if (!slot) {
            finish();
            throw py::stop_iteration();
        }
        // The blocks lie inside table_, so they are copied into a bytes object of their own and
        // the record stays valid after the walk ends. The arguments follow the field order of
        // Slot.
        const auto blocks = walker_->blocks(*slot);
        return slot_class(slot->index, th::uuid_text(reinterpret_cast<const unsigned char*>(slot->trailer.data())),
                          slot->sides.width, slot->sides.height, py::bytes(blocks.data(), blocks.size()));
    }

private:
    // Runs at the first next. The layout is converted before the table is checked, so with two bad
    // arguments the layout's error is the one raised.
    void start() {
        const th::Layout layout = layout_of(layout_);
        table_ = table_bytes(data_);
        if (layout.slot_count == 0) raise_zero_count();
        // The walker looks straight into table_, which must therefore be set first and stay
        // unchanged while the walker exists.
        walker_.emplace(bytes_view(table_), layout);
    }

    // Ends the walk for good. The walker goes before the bytes it looks into, and dropping the
    // references lets a large table be freed even while the caller still holds the iterator.
    void finish() {
        done_ = true;
        walker_.reset();
        table_ = py::bytes();
        data_ = py::none();
        layout_ = py::none();
    }

    py::object data_, layout_;
    py::bytes table_;
    std::optional<th::SlotWalker> walker_;
    bool busy_ = false;
    bool done_ = false;
};

std::uint32_t side_of(py::handle slot, const char* name) {
    py::int_ v = as_index(slot.attr(name));
    int overflow = 0;
    const long long s = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // The range is checked before the cast, which would otherwise cut 4294967297 down to 1. Zero
    // is refused as well, so decode has at least one pixel to produce.
    if (overflow != 0 || s < 1 || s > UINT32_MAX)
        raise(PyExc_ValueError, std::string("slot.") + name + " must be between 1 and 4294967295");
    return static_cast<std::uint32_t>(s);
}

// Works on any object with width, height and blocks, not only on a Slot. The result is sized
// first, then allocated and filled in place, which saves a copy: a 100x75 preview takes 22500
// bytes.
py::object decode(py::handle slot) {
    const std::uint32_t width = side_of(slot, "width"), height = side_of(slot, "height");
    py::object blocks = slot.attr("blocks");
    const HeldBuffer b(blocks);
    const std::size_t size = th::rgb_size(b.view(), width, height);
    // A null source leaves the contents uninitialised; decode_rgb writes them before the object is
    // handed out. If it throws, pixels frees the object.
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!raw) throw py::error_already_set();
    auto pixels = py::reinterpret_steal<py::bytes>(raw);
    {
        // The new bytes object is seen by nobody else yet, so it is filled without the lock.
        py::gil_scoped_release unlocked;
        th::decode_rgb(b.view(), width, height, reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(raw)));
    }
    return new_picture(width, height, std::move(pixels));
}

py::list order_tables(py::handle tables, py::handle layout) {
    const Tables t = tables_of(tables);
    const th::Layout l = layout_of(layout);
    py::list out;
    // Tested before the slot count, so an empty dictionary gives an empty list even with a layout
    // of 0 slots.
    if (t.views.empty()) return out;
    if (l.slot_count == 0) raise_zero_count();
    std::vector<std::size_t> order;
    {
        py::gil_scoped_release unlocked;
        order = th::order_tables(t.views, l);
    }
    // The core returns positions, which lead back to the caller's own name objects, so no name has
    // to be encoded and decoded.
    for (auto i : order) out.append(t.names[i]);
    return out;
}

// ---------------------------------------------------------------------------------------
// Fingerprints

// The pixels of the module's own picture, or of any picture with `mode`, `size` and
// `tobytes()` in mode L, RGB or RGBA (a Pillow image).
class Pixels {
public:
    explicit Pixels(py::handle image) {
        // The module's own pictures are read in place. view_ then borrows from the image, so the
        // caller must keep the image alive as long as this object, as dhash and is_blank do
        // through their argument.
        if (Py_TYPE(image.ptr()) == picture_type) {
            const auto* p = reinterpret_cast<const PictureObject*>(image.ptr());
            view_ = {reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(p->pixels)), p->width, p->height, 3};
            return;
        }
        const std::string mode = py::str(image.attr("mode")).cast<std::string>();
        std::size_t bands = 0;
        if (mode == "L") bands = 1;
        else if (mode == "RGB") bands = 3;
        else if (mode == "RGBA") bands = 4;
        else raise(PyExc_ValueError, "pictures of mode '" + mode + "' are not supported; use L, RGB or RGBA");
        py::tuple size = py::tuple(image.attr("size"));
        if (size.size() != 2) raise(PyExc_ValueError, "a picture's size is a pair (width, height)");
        const std::uint64_t w = count_of(size[0], "a picture's width"), h = count_of(size[1], "a picture's height");
        // Kept as a member because view_ points into its storage. bytes_ is declared after data_,
        // so the buffer is released before the object it came from.
        data_ = image.attr("tobytes")();
        bytes_.emplace(data_);
        const std::uint64_t length = bytes_->view().size();
        // w * h * bands == length, without overflow.
        const bool matches = (w == 0 || h == 0) ? length == 0
                                                : (length % bands == 0 && (length / bands) % w == 0 &&
                                                   (length / bands) / w == h);
        if (!matches)
            raise(PyExc_ValueError, "the picture's tobytes() gave " + std::to_string(length) + " bytes, not " +
                                        std::to_string(bands) + " for each of its " + std::to_string(w) + "x" +
                                        std::to_string(h) + " pixels");
        view_ = {reinterpret_cast<const unsigned char*>(bytes_->view().data()), static_cast<std::size_t>(w),
                 static_cast<std::size_t>(h), bands};
    }
    const th::PixelView& view() const { return view_; }

private:
    py::object data_;
    std::optional<HeldBuffer> bytes_;
    th::PixelView view_;
};

py::int_ dhash(py::handle image) {
    // Built with the lock held because it calls Python; after that only raw memory is read, so the
    // hash is computed without the lock.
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
    // Declared after p, so the lock is back before p drops its Python references.
    py::gil_scoped_release unlocked;
    return th::is_blank(p.view());
}

// A hash as an integer: numbers that are not integers are cut to their integer part.
py::object hash_of(py::handle h, py::handle number_type) {
    if (PyLong_Check(h.ptr())) return py::reinterpret_borrow<py::object>(h);
    // Without this test a string such as "12" would be accepted, since PyNumber_Long also parses
    // text. Allowed numbers are cut towards zero: 3.9 becomes 3 and -3.9 becomes -3, while a NaN
    // or an infinity raises.
    if (!PyFloat_Check(h.ptr()) && !py::isinstance(h, number_type))
        raise(PyExc_TypeError, "hashes must be numbers, not " + type_name(h));
    PyObject* i = PyNumber_Long(h.ptr());
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(i);
}

// Gives no value for an integer that is negative or needs more than 64 bits. The error marker
// equals the valid value 2**64 - 1, so only a pending Python error tells them apart, and it must
// be cleared or it would surface in a later call.
std::optional<std::uint64_t> as_u64(py::handle i) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(i.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(v);
}

// Keeps the smallest count of differing bits over all hashes. Pairs that both fit in 64 bits are
// compared in the core; the others use Python integers, so the two paths can mix within one call.
py::int_ nearest_distance(py::handle hashes, py::handle value) {
    const py::int_ v = as_index(value);
    const auto v64 = as_u64(v);
    const py::object number_type = py::module_::import("numbers").attr("Number");
    std::optional<long long> best;
    for (auto item : py::iter(hashes)) {
        const py::object h = hash_of(item, number_type);
        const auto h64 = as_u64(h);
        long long d;
        if (h64 && v64) d = th::hamming(*h64, *v64);
        else d = (h ^ v).attr("bit_count")().cast<long long>();  // beyond 64 bits: Python's own
        if (!best || d < *best) best = d;
        // Nothing is nearer than 0, so the search ends here and leaves the rest of an iterator
        // unread.
        if (*best == 0) break;
    }
    // 64 is the furthest that two 64-bit hashes can be apart, so an empty collection never looks
    // like a near match.
    return py::int_(best.value_or(64));
}

// ---------------------------------------------------------------------------------------

void register_constants(py::module_ m) {
    m.attr("TRAILER") = th::kTrailer;
    m.attr("BLOCK_BYTES") = th::kBlockBytes;
    m.attr("MAX_SIDE") = th::kMaxSide;
    py::tuple others(th::kOtherTrailers.size());
    for (std::size_t i = 0; i < th::kOtherTrailers.size(); ++i) others[i] = th::kOtherTrailers[i];
    m.attr("OTHER_TRAILERS") = others;
}

void register_records(py::module_ m) {
    using qm::py_records::Field;
    auto builtins = py::module_::import("builtins");
    py::object int_type = builtins.attr("int"), bool_type = builtins.attr("bool");

    py::dict layout_ns;
    layout_ns["__doc__"] = "How a phone's thumbnail tables are cut into slots.";
    // A read-only property without setter or deleter. It is true when the trailer has the standard
    // length and strict is set; slot_count and short_sides have no say in it.
    layout_ns["known"] = builtins.attr("property")(
        py::cpp_function([](py::handle self) -> bool {
            const py::object trailer_length = self.attr("trailer");
            return trailer_length.equal(py::int_(th::kTrailer)) && py::bool_(self.attr("strict"));
        }),
        py::none(), py::none(), "Whether this is a layout a real iOS has used, not a guess at a newer one.");
    // release gives the reference to the plain handle, which never drops it. An owning global
    // would drop it during program exit, when the interpreter may already be gone.
    layout_class = qm::py_records::make_record(m, "Layout",
                                               {{"slot_count", int_type, std::nullopt},
                                                {"trailer", int_type, py::int_(th::kTrailer)},
                                                {"strict", bool_type, py::bool_(true)},
                                                {"short_sides", bool_type, py::bool_(false)}},
                                               layout_ns, true)
                       .release();

    py::dict slot_ns;
    slot_ns["__doc__"] = "One used slot of a thumbnail table: the asset's UUID and its preview as ASTC blocks.";
    // SlotIterator::next passes its values by position, so a change in the order of these fields
    // must be made there too.
    slot_class = qm::py_records::make_record(m, "Slot",
                                             {{"index", int_type, std::nullopt},
                                              {"uuid", builtins.attr("str"), std::nullopt},
                                              {"width", int_type, std::nullopt},
                                              {"height", int_type, std::nullopt},
                                              {"blocks", builtins.attr("bytes"), std::nullopt}},
                                             slot_ns)
                     .release();

    qm::py_errors::make_exception(
        m, "UnsupportedLayout", PyExc_RuntimeError,
        "The image cache is there, but its tables aren't laid out in any way this version knows.");
}

void register_picture(py::module_ m) {
    PyObject* type = PyType_FromSpec(&picture_spec);
    if (!type) throw py::error_already_set();
    picture_type = reinterpret_cast<PyTypeObject*>(type);  // the module's reference, kept for good
    m.attr("Picture") = py::handle(type);

    py::class_<SlotIterator>(m, "_SlotIterator", "A walk over the used slots of one table.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &SlotIterator::next);
}

}  // namespace

PYBIND11_MODULE(slotreel, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() =
        "The phone's thumbnail tables (PhotoData/Thumbnails/*.ithmb): how they are cut into slots,\n"
        "the previews in the slots, and fingerprints that compare pictures.\n"
        "\n"
        "A table is an array of equal slots. A slot holds ASTC blocks of 4x4 pixels and ends in a\n"
        "trailer: the asset's UUID (16 bytes) and the picture's width and height.\n";
    qm::py_errors::register_core_translators();

    register_constants(m);
    // These two calls fill layout_class, slot_class and picture_type, which the functions bound
    // below use without testing for null.
    register_records(m);
    register_picture(m);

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
    m.def("iter_slots", [](py::object data, py::object layout) { return SlotIterator(std::move(data), std::move(layout)); },
          py::arg("data"), py::arg("layout"),
          "The used slots of one table (bytes) as Slot records, in slot order, worked out as they are "
          "asked for. layout is a Layout or a slot count.");
    m.def("decode", &decode, py::arg("slot"), "The slot's preview as an RGB Picture of its width and height.");
    m.def("order_tables", &order_tables, py::arg("tables"), py::arg("layout"),
          "The table names, best first: tables whose previews keep each photo's shape, then the largest.");
    m.def("dhash", &dhash, py::arg("image"),
          "A 64-bit difference hash of a picture (the module's Picture, or one with mode L, RGB or RGBA, "
          "size and tobytes()).");
    m.def("nearest_distance", &nearest_distance, py::arg("hashes"), py::arg("value"),
          "The fewest bits by which value differs from any of hashes; 64 when there are none.");
    m.def("is_blank", &is_blank, py::arg("image"),
          "Whether the picture is of nearly one colour: the standard deviation of its samples is under 2.");

    m.def("_layout", &to_layout, py::arg("layout"));
    // The Python argument is called short, a reserved word in C++, so the C++ parameter is named
    // short_sides.
    m.def("_sides", &sides, py::arg("trailer"), py::arg("short"));
    m.def("_block_bytes", &block_bytes, py::arg("width"), py::arg("height"));
    m.def("_trailer", &trailer, py::arg("data"), py::arg("slot_size"), py::arg("index"),
          py::arg("size") = th::kTrailer);
    m.def("_random_uuid", &random_uuid, py::arg("b"));
    m.def("_trailer_valid", &trailer_valid, py::arg("trailer"), py::arg("slot_size"), py::arg("strict") = true,
          py::arg("short") = false);
    m.def("_divisors", &divisors, py::arg("n"));
    m.def("_looks_like_table", &looks_like_table, py::arg("data"), py::arg("layout"));
    m.def("_find", &find, py::arg("tables"), py::arg("min_slots"), py::arg("trailer"), py::arg("strict"),
          py::arg("short") = false);
}
