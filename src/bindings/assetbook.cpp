// quillmarsh.assetbook: the phone's photo library database read into Asset records.
//
// The connection is the interpreter's own sqlite3 one, which the host closes and may query
// itself; this layer runs the core's query on it and turns each row into a record.
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <datetime.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/objects.hpp"
#include "bindings/common/records.hpp"
#include "bindings/common/signals.hpp"
#include "core/photos_db/photos_db.hpp"
#include "core/sqlite_bounds/sqlite_bounds.hpp"

namespace py = pybind11;
namespace fs = std::filesystem;
namespace pdb = qm::photos_db;
namespace sb = qm::sqlite_bounds;

namespace {

// The fields of Asset, in order, which is also the order of the query's values; records are
// filled in this order, as its __init__ does.
constexpr std::array<const char*, pdb::kAssetQueryColumns> kFieldNames = {
    "pk",      "uuid",  "directory", "filename", "is_video",    "trashed",           "trashed_date",
    "created", "width", "height",    "duration", "thumb_index", "original_filename", "added"};
enum Field : std::size_t {
    kPk,
    kUuid,
    kDirectory,
    kFilename,
    kIsVideo,
    kTrashed,
    kTrashedDate,
    kCreated,
    kWidth,
    kHeight,
    kDuration,
    kThumbIndex,
    kOriginalFilename,
    kAdded
};

// What the conversion needs on every row, made once at import and kept for the process.
struct State {
    PyObject* asset = nullptr;  // the record type
    std::array<PyObject*, pdb::kAssetQueryColumns> names{};
    PyObject* upper = nullptr;
    PyObject* empty_text = nullptr;
    PyObject* zero = nullptr;
    PyObject* zero_float = nullptr;
    PyObject* one = nullptr;
    PyObject* shift_bits = nullptr;
};
State* state = nullptr;

py::object borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }

using qm::py_convert::truthy;
using qm::py_objects::steal;

py::object attr(py::handle obj, std::size_t field) { return steal(PyObject_GetAttr(obj.ptr(), state->names[field])); }

py::object datetime_of(const pdb::DateTime& d) {
    return steal(PyDateTime_FromDateAndTime(d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond));
}

// A column value as a date-time; None for null and for values that make no date.
py::object date_of(PyObject* value) {
    if (value == Py_None) return py::none();
    double seconds = 0;
    if (PyFloat_CheckExact(value)) {
        seconds = PyFloat_AS_DOUBLE(value);
    } else {
        PyObject* number = PyNumber_Float(value);  // int, float, and text or bytes spelling one
        if (!number) {
            if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
                PyErr_Clear();
                return py::none();
            }
            throw py::error_already_set();
        }
        seconds = PyFloat_AS_DOUBLE(number);
        Py_DECREF(number);
    }
    const auto d = pdb::apple_date(seconds);
    return d ? datetime_of(*d) : py::none();
}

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
    return steal(PyObject_CallMethodNoArgs(value, state->upper));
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
    const int video = PyObject_RichCompareBool(v[kIsVideo], state->one, Py_EQ);
    if (video < 0) throw py::error_already_set();
    PyObject* duration = truthy(v[kDuration]) ? v[kDuration] : state->zero_float;
    const std::array<py::object, pdb::kAssetQueryColumns> values = {
        borrow(v[kPk]),
        upper_of(v[kUuid]),
        or_default(v[kDirectory], state->empty_text),
        borrow(v[kFilename]),
        py::bool_(video != 0),
        py::bool_(truthy(v[kTrashed])),
        date_of(v[kTrashedDate]),
        date_of(v[kCreated]),
        or_default(v[kWidth], state->zero),
        or_default(v[kHeight], state->zero),
        PyFloat_CheckExact(duration) ? borrow(duration) : steal(PyNumber_Float(duration)),
        borrow(v[kThumbIndex]),
        borrow(v[kOriginalFilename]),
        date_of(v[kAdded]),
    };
    std::array<PyObject*, pdb::kAssetQueryColumns> args{};
    for (std::size_t i = 0; i < values.size(); ++i) args[i] = values[i].ptr();
    const py::object asset = steal(PyObject_Vectorcall(state->asset, args.data(), args.size(), nullptr));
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

// The UTF-8 of a str; TypeError, naming `what`, for any other value.
std::string utf8_of(py::handle value, const std::string& what) {
    if (!PyUnicode_Check(value.ptr()))
        throw py::type_error(what + " is " + qm::py_convert::type_name(value) + ", not text");
    return std::string(qm::py_convert::utf8(value));
}

// A text of the caller's connection: str, or bytes under a text_factory of bytes.
std::string sqlite_text(py::handle value, const char* what) {
    if (PyBytes_Check(value.ptr()))
        return {PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr()))};
    return utf8_of(value, what);
}

// The rows of one of this module's own statements, as tuples whatever row factory the caller
// gave the connection.
py::list fetch_all(py::handle con, const char* sql, py::tuple parameters = py::tuple()) {
    py::object cursor = con.attr("cursor")();
    cursor.attr("row_factory") = py::none();
    return cursor.attr("execute")(sql, parameters).attr("fetchall")();
}

// A schema value of the caller's connection; nothing for NULL.
std::optional<std::string> schema_text(py::handle value, const char* what) {
    if (value.is_none()) return std::nullopt;
    return sqlite_text(value, what);
}

// The columns of `table` as PRAGMA table_info lists them, once sqlite_master shows a plain table
// of that name; nothing when the file has no such table. ValueError for a view or a virtual table.
std::optional<std::vector<sb::ColumnInfo>> table_columns(py::handle con, const std::string& table) {
    std::vector<sb::SchemaEntry> entries;
    for (py::handle entry : fetch_all(con, sb::kSchemaEntryQuery, py::make_tuple(table)))
        entries.push_back(
            {schema_text(entry[py::int_(0)], "a schema type"), schema_text(entry[py::int_(1)], "a schema entry")});
    switch (sb::table_kind(entries)) {
        case sb::TableKind::Missing: return std::nullopt;
        case sb::TableKind::Other: throw py::value_error(pdb::not_a_library(table + " is not a plain table"));
        case sb::TableKind::Plain: break;
    }
    std::vector<sb::ColumnInfo> out;
    const std::string probe = "PRAGMA table_info(" + table + ")";
    for (py::handle row : fetch_all(con, probe.c_str()))
        out.push_back({sqlite_text(row[py::int_(1)], "a column name"), sqlite_text(row[py::int_(2)], "a column type"),
                       py::int_(row[py::int_(5)]).cast<long long>()});
    return out;
}

py::set columns(py::handle con, py::handle table) {
    py::set out;
    if (const auto found = table_columns(con, qm::py_convert::text_arg(table, "table")))
        for (const sb::ColumnInfo& c : *found) out.add(py::str(c.name));
    return out;
}

// The caller's connection while it reads the assets: no text or blob longer than kLongestValue,
// and SQLite abandons the statement once it has spent the work a file of `database_bytes`
// explains, or once a signal handler has raised (a Ctrl-C). The caller's length limit is put back
// afterwards; the progress handler is removed, as the interpreter offers no way to read the one
// it replaced.
class QueryBounds {
public:
    QueryBounds(py::handle con, std::uint64_t database_bytes)
        : con_(py::reinterpret_borrow<py::object>(con)),
          category_(py::module_::import("sqlite3").attr("SQLITE_LIMIT_LENGTH")),
          caller_limit_(con_.attr("getlimit")(category_)),
          reading_(std::make_shared<Reading>(database_bytes)) {
        const long long longest = std::min(caller_limit_.cast<long long>(), static_cast<long long>(sb::kLongestValue));
        con_.attr("setlimit")(category_, longest);
        // The handler may outlive this object, should its removal fail: it holds what it uses.
        auto report = [reading = reading_]() -> int { return reading->meter.report() ? 1 : 0; };
        try {
            con_.attr("set_progress_handler")(py::cpp_function(report), sb::kProgressStep);
        } catch (py::error_already_set&) {
            restore();
            throw;
        }
    }
    QueryBounds(const QueryBounds&) = delete;
    QueryBounds& operator=(const QueryBounds&) = delete;
    ~QueryBounds() { restore(); }

    sb::QueryMeter& meter() { return reading_->meter; }
    // For a failure `e` of the query: raises what a signal handler raised, as it is, or the
    // ValueError of spent work, when that is why SQLite abandoned the statement; else returns.
    void explain_abandoned(py::error_already_set& e) const {
        reading_->signals.rethrow_caught();
        if (!reading_->meter.out_of_work()) return;
        const std::string text = pdb::not_a_library("reading its assets takes far more work than its size explains");
        py::raise_from(e, PyExc_ValueError, text.c_str());
        throw py::error_already_set();
    }

private:
    struct Reading {
        explicit Reading(std::uint64_t database_bytes) : meter(database_bytes, [this] { return signals(); }) {}
        qm::py_signals::SignalCheck signals;
        sb::QueryMeter meter;
    };

    // Runs while a failure may be on its way: its own errors must not replace that one.
    void restore() noexcept {
        try {
            con_.attr("set_progress_handler")(py::none(), 0);
        } catch (py::error_already_set&) {
        }
        try {
            con_.attr("setlimit")(category_, caller_limit_);
        } catch (py::error_already_set&) {
        }
    }

    py::object con_, category_, caller_limit_;
    std::shared_ptr<Reading> reading_;
};

// A thumbnail index as the core's rule reads it: an integer held within 64 bits (nothing
// beyond is a slot of any table), a real value at its floor, which lies on the same side of
// the integer limit.
std::int64_t index_for_rule(PyObject* value) {
    if (!PyFloat_Check(value)) return qm::py_convert::saturated_int64(value);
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
        const py::object index = attr(PyTuple_GET_ITEM(all.ptr(), i), kThumbIndex);
        if (!index.is_none()) shifted = pdb::marks_shifted_slots(index_for_rule(index.ptr()));
    }
    if (!shifted) return;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* asset = PyTuple_GET_ITEM(all.ptr(), i);
        const py::object index = attr(asset, kThumbIndex);
        if (index.is_none()) continue;
        const py::object slot = steal(PyNumber_Rshift(index.ptr(), state->shift_bits));
        if (PyObject_SetAttr(asset, state->names[kThumbIndex], slot.ptr()) < 0) throw py::error_already_set();
    }
}

// The tables the query reads, checked before it runs: ZASSET, and ZADDITIONALASSETATTRIBUTES
// when it holds ZORIGINALFILENAME. Returns the columns of ZASSET and whether to join.
std::pair<std::set<std::string, std::less<>>, bool> asset_schema(py::handle con) {
    const auto assets = table_columns(con, "ZASSET");
    if (!assets) throw py::value_error(pdb::not_a_library("no ZASSET table"));
    if (!pdb::keyed_by_z_pk(*assets))
        throw py::value_error(pdb::not_a_library("ZASSET is not keyed by an INTEGER PRIMARY KEY Z_PK"));
    std::set<std::string, std::less<>> names;
    for (const sb::ColumnInfo& c : *assets) names.insert(c.name);

    constexpr const char* kAttributes = "ZADDITIONALASSETATTRIBUTES";
    const auto attributes = table_columns(con, kAttributes);
    const bool join = attributes && std::any_of(attributes->begin(), attributes->end(),
                                                [](const sb::ColumnInfo& c) { return c.name == "ZORIGINALFILENAME"; });
    if (join && !pdb::keyed_by_z_pk(*attributes))
        throw py::value_error(
            pdb::not_a_library(std::string(kAttributes) + " is not keyed by an INTEGER PRIMARY KEY Z_PK"));
    if (join && !sb::lists_column(*attributes, "ZASSET"))
        throw py::value_error(pdb::not_a_library(std::string(kAttributes) + " has no ZASSET column"));
    return {std::move(names), join};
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
    const fs::path raw_dir = qm::py_convert::path_arg(raw_dir_arg), work_dir = qm::py_convert::path_arg(work_dir_arg);
    fs::path db;
    {
        py::gil_scoped_release unlocked;
        db = pdb::copy_database(raw_dir, work_dir);
    }
    return py::module_::import("sqlite3").attr("connect")(db);
}

// Read-only attributes of Asset, worked out from its fields at each access.

std::string text_field(py::handle self, std::size_t field) {
    return utf8_of(attr(self, field), std::string("Asset.") + kFieldNames[field]);
}

py::str text(std::string_view s) { return {s.data(), s.size()}; }

py::object added_or_taken(py::handle self) {
    py::object added = attr(self, kAdded);
    return added.is_none() ? attr(self, kCreated) : added;
}

py::object stem(py::handle self) { return text(pdb::stem_of(text_field(self, kFilename))); }

py::object ext(py::handle self) { return text(pdb::ext_of(text_field(self, kFilename))); }

py::object device_path(py::handle self) {
    return text(pdb::device_path(text_field(self, kDirectory), text_field(self, kFilename)));
}

py::object edits_dir(py::handle self) {
    const std::string filename = text_field(self, kFilename);
    return text(pdb::edits_dir(text_field(self, kDirectory), pdb::stem_of(filename)));
}

py::object preview_path(py::handle self) {
    return text(pdb::preview_path(text_field(self, kDirectory), text_field(self, kFilename)));
}

py::object saved_name(py::handle self) {
    const py::object created = attr(self, kCreated);
    std::optional<pdb::DateTime> taken;
    if (!created.is_none()) {
        PyObject* c = created.ptr();
        if (!PyDateTime_Check(c))
            throw py::type_error("Asset.created is " + qm::py_convert::type_name(created) + ", not a datetime");
        taken = pdb::DateTime{PyDateTime_GET_YEAR(c),
                              PyDateTime_GET_MONTH(c),
                              PyDateTime_GET_DAY(c),
                              PyDateTime_DATE_GET_HOUR(c),
                              PyDateTime_DATE_GET_MINUTE(c),
                              PyDateTime_DATE_GET_SECOND(c),
                              PyDateTime_DATE_GET_MICROSECOND(c)};
    }
    const std::string filename = text_field(self, kFilename);
    return text(pdb::saved_name(taken, pdb::stem_of(filename)));
}

void register_asset(py::module_ m) {
    auto builtins = py::module_::import("builtins");
    const py::object datetime = py::module_::import("datetime").attr("datetime");
    const py::object optional = py::module_::import("typing").attr("Optional");
    const py::object maybe_date = optional[datetime];
    const py::object property = builtins.attr("property");
    auto read_only = [&](py::object (*get)(py::handle), const char* doc = nullptr) {
        return property(py::cpp_function(get), py::none(), py::none(), doc ? py::object(py::str(doc)) : py::none());
    };
    py::dict ns;
    ns["added_or_taken"] = read_only(&added_or_taken);
    ns["stem"] = read_only(&stem);
    ns["ext"] = read_only(&ext);
    ns["device_path"] = read_only(&device_path);
    ns["edits_dir"] = read_only(&edits_dir);
    ns["preview_path"] = read_only(&preview_path);
    ns["saved_name"] = read_only(&saved_name, "File name prefix that sorts by the date the photo was taken.");

    const py::object integer = builtins.attr("int"), string = builtins.attr("str"), boolean = builtins.attr("bool");
    const py::object real = builtins.attr("float"), maybe_int = optional[integer], maybe_text = optional[string];
    const std::array<py::object, pdb::kAssetQueryColumns> types = {integer, string,     string,     string,    boolean,
                                                                   boolean, maybe_date, maybe_date, integer,   integer,
                                                                   real,    maybe_int,  maybe_text, maybe_date};
    std::vector<qm::py_records::Field> fields;
    for (std::size_t i = 0; i < kFieldNames.size(); ++i)
        fields.push_back(
            {kFieldNames[i], types[i], i == kAdded ? std::optional<py::object>(py::none()) : std::nullopt});
    const py::object cls = qm::py_records::make_record(m, "Asset", fields, ns);
    state->asset = cls.inc_ref().ptr();
}

// Interned, new reference kept for the life of the process.
PyObject* keep(PyObject* p) {
    if (!p) throw py::error_already_set();
    return p;
}

void make_state() {
    state = new State();
    for (std::size_t i = 0; i < kFieldNames.size(); ++i)
        state->names[i] = keep(PyUnicode_InternFromString(kFieldNames[i]));
    state->upper = keep(PyUnicode_InternFromString("upper"));
    state->empty_text = keep(PyUnicode_FromString(""));
    state->zero = keep(PyLong_FromLong(0));
    state->zero_float = keep(PyFloat_FromDouble(0.0));
    state->one = keep(PyLong_FromLong(1));
    state->shift_bits = keep(PyLong_FromLong(pdb::kSlotShiftBits));
}

}  // namespace

PYBIND11_MODULE(assetbook, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Reading the iPhone's Photos.sqlite: which assets exist, and which are in Recently Deleted.";
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    make_state();
    qm::py_errors::register_core_translators();

    m.attr("APPLE_EPOCH") = datetime_of(pdb::kAppleEpoch);
    m.attr("DB_FILES") = py::make_tuple(pdb::kDbFiles[0], pdb::kDbFiles[1], pdb::kDbFiles[2]);
    m.attr("DEVICE_DB_DIR") = pdb::kDeviceDbDir;
    m.attr("SLOT_SHIFT_LIMIT") = pdb::kSlotShiftLimit;
    register_asset(m);

    m.def(
        "_date", [](py::handle value) { return date_of(value.ptr()); }, py::arg("value"));
    m.def("open_copy", &open_copy, py::arg("raw_dir"), py::arg("work_dir"),
          "Open a copy of the database so the raw files stay untouched for byte scanning.");
    m.def("_columns", &columns, py::arg("con"), py::arg("table"));
    m.def("load_assets", &load_assets, py::arg("con"));
    m.def("_unpack_thumb_indexes", &unpack_thumb_indexes, py::arg("assets"));
}
