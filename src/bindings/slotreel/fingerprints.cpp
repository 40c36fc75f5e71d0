// Picture fingerprints of quillmarsh.slotreel: the difference hash, the distance between
// hashes, and the blank test.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/slotreel/pixels.hpp"
#include "bindings/slotreel/register.hpp"
#include "core/fingerprint/fingerprint.hpp"

namespace fp = qm::fingerprint;
using qm::py_errors::raise_text;

namespace qm::py_slotreel {

namespace {

template <class Work>
auto unlocked(Work&& work) {
    py::gil_scoped_release released;
    return work();
}

// The weights of a large picture take a while to work out too, so they are, like the strips,
// worked out without the interpreter's lock.
py::int_ dhash(py::handle image) {
    PictureReader reader(image);
    auto hash = unlocked([&] { return fp::DifferenceHash(reader.width(), reader.height(), reader.bands()); });
    reader.each_strip([&](const fp::PixelView& strip) { hash.add(strip); });
    return py::int_(unlocked([&] { return hash.value(); }));
}

bool is_blank(py::handle image) {
    PictureReader reader(image);
    fp::BlankTest test(reader.bands());
    reader.each_strip([&](const fp::PixelView& strip) { test.add(strip); });
    return test.value();
}

// A hash as an integer: numbers that are not integers are cut to their integer part.
// numbers.Number is looked up the first time an element is neither int nor float.
py::object hash_of(py::handle h, py::object& number_type) {
    if (PyLong_Check(h.ptr())) return py::reinterpret_borrow<py::object>(h);
    if (!PyFloat_Check(h.ptr())) {
        if (!number_type) number_type = py::module_::import("numbers").attr("Number");
        if (!py::isinstance(h, number_type))
            raise_text(PyExc_TypeError, "hashes must be numbers, not " + py_convert::type_name(h));
    }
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
    py::object number_type;
    std::optional<long long> best;
    // Once a distance of 0 is found nothing can beat it, but every later element is still
    // checked: whether a call fails must not depend on where the match stands.
    auto take = [&](py::handle item) {
        if (best == 0) {
            if (!PyLong_Check(item.ptr())) hash_of(item, number_type);
            return;
        }
        const py::object h = hash_of(item, number_type);
        const auto h64 = as_u64(h);
        long long d;
        if (h64 && v64) d = fp::hamming(*h64, *v64);
        else d = (h ^ v).attr("bit_count")().cast<long long>();  // beyond 64 bits: Python's own
        if (!best || d < *best) best = d;
    };
    if (PyList_Check(hashes.ptr()) || PyTuple_Check(hashes.ptr())) {
        // By index, the length read again each time, as Python's own loop does: a hash's
        // __int__ may change the list.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(hashes.ptr()); ++i)
            take(py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(hashes.ptr(), i)));
    } else {
        for (auto item : py::iter(hashes)) take(item);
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
