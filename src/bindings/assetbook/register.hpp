#pragma once
// The parts of quillmarsh.assetbook, each binding its own types and functions into the module,
// and what they share: the fields of Asset, the library's dates and the schema's texts.
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/photos_db/photos_db.hpp"

namespace qm::py_assetbook {

namespace py = pybind11;
namespace pdb = photos_db;

// _date, and the interpreter's datetime API that the dates below are made with; called first.
void register_dates(py::module_ m);
// Asset: the record type, and the phone paths and names worked out from its fields.
void register_asset(py::module_ m);
// _columns: a table's columns, as the schema is read.
void register_schema(py::module_ m);
// open_copy, load_assets and _unpack_thumb_indexes; after register_asset.
void register_loading(py::module_ m);

// -- shared by the parts --------------------------------------------------------------------

// The fields of Asset, in order, which is also the order of the query's values; records are
// filled in this order, as its __init__ does.
inline constexpr std::array<const char*, pdb::kAssetQueryColumns> kFieldNames = {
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

// Interned, new reference kept for the life of the process.
inline PyObject* keep(PyObject* p) {
    if (!p) throw py::error_already_set();
    return p;
}

py::object datetime_of(const pdb::DateTime& d);
// A column value as a date-time; None for null and for values that make no date.
py::object date_of(PyObject* value);
// Asset.created as the core reads the date a photo was taken: nothing for None, TypeError for
// anything but a datetime.
std::optional<pdb::DateTime> taken_date(py::handle created);

// The record type, made by register_asset.
PyObject* asset_type();
// A field's name, interned.
PyObject* field_name(Field field);
// A record's field, read as any attribute is.
py::object field_of(py::handle asset, Field field);

// The UTF-8 of a str; TypeError, naming `what`, for any other value.
std::string utf8_of(py::handle value, const std::string& what);
// The rows of one of this module's own statements, as tuples whatever row factory the caller
// gave the connection.
py::list fetch_all(py::handle con, const char* sql, py::tuple parameters = py::tuple());
// The tables the query reads, checked before it runs: ZASSET, and ZADDITIONALASSETATTRIBUTES
// when it holds ZORIGINALFILENAME. Returns the columns of ZASSET and whether to join.
std::pair<std::set<std::string, std::less<>>, bool> asset_schema(py::handle con);

}  // namespace qm::py_assetbook
