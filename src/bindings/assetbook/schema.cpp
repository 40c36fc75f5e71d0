// The schema of the caller's database, read before the asset query is built: which tables it
// has, whether each is a plain table, and their columns. Its texts come as the connection gives
// them.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bindings/assetbook/register.hpp"
#include "bindings/common/convert.hpp"
#include "core/sqlite_bounds/sqlite_bounds.hpp"

namespace qm::py_assetbook {
namespace {

namespace sb = sqlite_bounds;

// A text of the caller's connection: str, or bytes under a text_factory of bytes.
std::string sqlite_text(py::handle value, const char* what) {
    if (PyBytes_Check(value.ptr()))
        return {PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr()))};
    return utf8_of(value, what);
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
    if (const auto found = table_columns(con, py_convert::text_arg(table, "table")))
        for (const sb::ColumnInfo& c : *found) out.add(py::str(c.name));
    return out;
}

}  // namespace

std::string utf8_of(py::handle value, const std::string& what) {
    if (!PyUnicode_Check(value.ptr()))
        throw py::type_error(what + " is " + py_convert::type_name(value) + ", not text");
    return std::string(py_convert::utf8(value));
}

py::list fetch_all(py::handle con, const char* sql, py::tuple parameters) {
    py::object cursor = con.attr("cursor")();
    cursor.attr("row_factory") = py::none();
    return cursor.attr("execute")(sql, parameters).attr("fetchall")();
}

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

void register_schema(py::module_ m) { m.def("_columns", &columns, py::arg("con"), py::arg("table")); }

}  // namespace qm::py_assetbook
