// The assets of the library loaded into records: the query's rows, each turned into an Asset
// within the bounds on the query, and the working copy of the database that they are read from.
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "bindings/assetbook/query_bounds.hpp"
#include "bindings/assetbook/register.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/objects.hpp"
#include "core/sqlite_bounds/sqlite_bounds.hpp"

namespace qm::py_assetbook {
namespace {

namespace fs = std::filesystem;
namespace sb = sqlite_bounds;

using py_convert::truthy;
using py_objects::steal;

// What the conversion needs on every row, made once at import and kept for the process.
struct RowConstants {
    PyObject* upper = nullptr;
    PyObject* empty_text = nullptr;
    PyObject* zero = nullptr;
    PyObject* zero_float = nullptr;
    PyObject* one = nullptr;
    PyObject* shift_bits = nullptr;
};
RowConstants constants;

py::object borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }

// value.upper(); an ASCII text without lower-case letters is already its own upper case.
py::object upper_of(PyObject* value) {
    if (PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(value);
        const Py_UCS1* in = PyUnicode_1BYTE_DATA(value);
        Py_ssize_t i = 0;
        while (i < n && !(in[i] >= 'a' && in[i] <= 'z')) ++i;
        if (i == n) return borrow(value);
        py::object out = steal(PyUnicode_New(n, 127));
        Py_UCS1* to = PyUnicode_1BYTE_DATA(out.ptr());
        for (Py_ssize_t j = 0; j < n; ++j)
            to[j] = in[j] >= 'a' && in[j] <= 'z' ? static_cast<Py_UCS1>(in[j] - 'a' + 'A') : in[j];
        return out;
    }
    return steal(PyObject_CallMethodNoArgs(value, constants.upper));
}

py::object or_default(PyObject* value, PyObject* fallback) { return borrow(truthy(value) ? value : fallback); }

// The bytes a row's texts and blobs hold, as the interpreter keeps them.
std::uint64_t value_bytes(PyObject* const* v) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < pdb::kAssetQueryColumns; ++i) {
        if (PyUnicode_Check(v[i]))
            total += static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(v[i])) * PyUnicode_KIND(v[i]);
        else if (PyBytes_Check(v[i])) total += static_cast<std::uint64_t>(PyBytes_GET_SIZE(v[i]));
    }
    return total;
}

// One row of the query into a new Asset, or nothing for a row without UUID or file name. The
// row's texts and blobs are taken out of what `meter` has left.
void append_asset(py::list& out, PyObject* const* v, sb::QueryMeter& meter) {
    if (!truthy(v[kUuid]) || !truthy(v[kFilename])) return;
    if (!meter.take_bytes(value_bytes(v)))
        throw py::value_error(pdb::not_a_library("its assets hold far more text than its size explains"));
    const int video = PyObject_RichCompareBool(v[kIsVideo], constants.one, Py_EQ);
    if (video < 0) throw py::error_already_set();
    PyObject* duration = truthy(v[kDuration]) ? v[kDuration] : constants.zero_float;
    const std::array<py::object, pdb::kAssetQueryColumns> values = {
        borrow(v[kPk]),
        upper_of(v[kUuid]),
        or_default(v[kDirectory], constants.empty_text),
        borrow(v[kFilename]),
        py::bool_(video != 0),
        py::bool_(truthy(v[kTrashed])),
        date_of(v[kTrashedDate]),
        date_of(v[kCreated]),
        or_default(v[kWidth], constants.zero),
        or_default(v[kHeight], constants.zero),
        PyFloat_CheckExact(duration) ? borrow(duration) : steal(PyNumber_Float(duration)),
        borrow(v[kThumbIndex]),
        borrow(v[kOriginalFilename]),
        date_of(v[kAdded]),
    };
    std::array<PyObject*, pdb::kAssetQueryColumns> args{};
    for (std::size_t i = 0; i < values.size(); ++i) args[i] = values[i].ptr();
    const py::object asset = steal(PyObject_Vectorcall(asset_type(), args.data(), args.size(), nullptr));
    PyObject_GC_UnTrack(asset.ptr());  // until the list is complete: see CollectorHold
    if (PyList_Append(out.ptr(), asset.ptr()) < 0) throw py::error_already_set();
}

// Records join the cyclic collector once all are built: tracked one by one, they would be
// swept again by every collection that the growing list sets off, a sixth of the time that a
// large library takes.
struct CollectorHold {
    py::list& records;
    ~CollectorHold() {
        for (py::handle r : records)
            if (!PyObject_GC_IsTracked(r.ptr())) PyObject_GC_Track(r.ptr());
    }
};

// A thumbnail index as the core's rule reads it: an integer held within 64 bits (nothing
// beyond is a slot of any table), a real value at its floor, which lies on the same side of
// the integer limit.
std::int64_t index_for_rule(PyObject* value) {
    if (!PyFloat_Check(value)) return py_convert::saturated_int64(value);
    const double floor = std::floor(PyFloat_AS_DOUBLE(value));
    if (std::isnan(floor) || floor < -0x1p63) return std::numeric_limits<std::int64_t>::min();
    if (floor >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(floor);
}

void unpack_thumb_indexes(py::handle assets) {
    // A tuple of its own, so that the records stay alive whatever their attributes do.
    const py::object all = steal(PySequence_Tuple(assets.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(all.ptr());
    bool shifted = false;
    for (Py_ssize_t i = 0; i < n && !shifted; ++i) {
        const py::object index = field_of(PyTuple_GET_ITEM(all.ptr(), i), kThumbIndex);
        if (!index.is_none()) shifted = pdb::marks_shifted_slots(index_for_rule(index.ptr()));
    }
    if (!shifted) return;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* asset = PyTuple_GET_ITEM(all.ptr(), i);
        const py::object index = field_of(asset, kThumbIndex);
        if (index.is_none()) continue;
        const py::object slot = steal(PyNumber_Rshift(index.ptr(), constants.shift_bits));
        if (PyObject_SetAttr(asset, field_name(kThumbIndex), slot.ptr()) < 0) throw py::error_already_set();
    }
}

py::list load_assets(py::handle con) {
    const auto [names, join] = asset_schema(con);
    const auto database_bytes = py::int_(fetch_all(con, sb::kDatabaseSizeQuery)[0][py::int_(0)]);

    py::list out;
    const CollectorHold hold{out};
    QueryBounds bounds(con, database_bytes.cast<std::uint64_t>());
    try {
        const py::object cursor = con.attr("execute")(pdb::asset_query(names, join));
        const py::object rows = steal(PyObject_GetIter(cursor.ptr()));
        while (PyObject* next = PyIter_Next(rows.ptr())) {
            const py::object row = steal(next);
            if (PyTuple_CheckExact(row.ptr()) && PyTuple_GET_SIZE(row.ptr()) == pdb::kAssetQueryColumns) {
                append_asset(out, &PyTuple_GET_ITEM(row.ptr(), 0), bounds.meter());
                continue;
            }
            // A connection with a row factory of its own.
            const py::object values = steal(PySequence_Tuple(row.ptr()));
            if (PyTuple_GET_SIZE(values.ptr()) != pdb::kAssetQueryColumns)
                throw py::type_error("a row of the asset query holds " +
                                     std::to_string(PyTuple_GET_SIZE(values.ptr())) + " values, not " +
                                     std::to_string(pdb::kAssetQueryColumns));
            append_asset(out, &PyTuple_GET_ITEM(values.ptr(), 0), bounds.meter());
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    } catch (py::error_already_set& e) {
        bounds.explain_abandoned(e);
        throw;
    }
    unpack_thumb_indexes(out);
    return out;
}

py::object open_copy(py::handle raw_dir_arg, py::handle work_dir_arg) {
    const fs::path raw_dir = py_convert::path_arg(raw_dir_arg), work_dir = py_convert::path_arg(work_dir_arg);
    fs::path db;
    {
        py::gil_scoped_release unlocked;
        db = pdb::copy_database(raw_dir, work_dir);
    }
    return py::module_::import("sqlite3").attr("connect")(db);
}

void make_constants() {
    constants.upper = keep(PyUnicode_InternFromString("upper"));
    constants.empty_text = keep(PyUnicode_FromString(""));
    constants.zero = keep(PyLong_FromLong(0));
    constants.zero_float = keep(PyFloat_FromDouble(0.0));
    constants.one = keep(PyLong_FromLong(1));
    constants.shift_bits = keep(PyLong_FromLong(pdb::kSlotShiftBits));
}

}  // namespace

void register_loading(py::module_ m) {
    make_constants();
    m.def("open_copy", &open_copy, py::arg("raw_dir"), py::arg("work_dir"),
          "Open a copy of the database so the raw files stay untouched for byte scanning.");
    m.def("load_assets", &load_assets, py::arg("con"));
    m.def("_unpack_thumb_indexes", &unpack_thumb_indexes, py::arg("assets"));
}

}  // namespace qm::py_assetbook
