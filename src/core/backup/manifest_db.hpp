#pragma once
// A backup's list of files, Manifest.db: read-only, one row at a time, the rows of one domain.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qm::backup {

// The SQLite URI that opens `db` read-only: "file:", the path with forward slashes and every
// byte that could act as a delimiter percent-encoded, then "?mode=ro".
std::string read_only_uri(const std::filesystem::path& db);

// One value of a row, as SQLite stored it. `bytes` holds a text or blob, valid until the next
// step.
struct Column {
    enum class Type { Integer, Real, Text, Blob, Null } type;
    std::int64_t integer;
    double real;
    std::string_view bytes;
};

// The rows of the query "SELECT fileID, relativePath, flags, file FROM Files WHERE domain = ?"
// for one domain, stepped one at a time. Throws SqliteError: with `opening` set when the file
// cannot be opened, without it for every failure of the query and of reading its rows.
class ManifestRows {
public:
    enum Index { kFileId, kRelativePath, kFlags, kFile };

    ManifestRows(const std::filesystem::path& db, std::string_view domain);
    ~ManifestRows();
    ManifestRows(const ManifestRows&) = delete;
    ManifestRows& operator=(const ManifestRows&) = delete;

    // Moves to the next row; false after the last.
    bool next();
    Column column(Index i) const;
    // The value as bytes whatever its type: a number as its text, NULL as nothing.
    std::string_view bytes(Index i) const;

private:
    struct Close {
        void operator()(sqlite3* db) const;
        void operator()(sqlite3_stmt* query) const;
    };

    [[noreturn]] void fail(int code, bool opening) const;

    std::unique_ptr<sqlite3, Close> db_;
    std::unique_ptr<sqlite3_stmt, Close> query_;
};

// The phone path of a row's relativePath: what follows `prefix`, or "/" when nothing does.
// Nothing for an empty path, and for one that is not `prefix` itself and does not begin with
// `prefix` and "/".
std::optional<std::string_view> phone_path(std::string_view relative_path, std::string_view prefix);

// A phone path split at its last "/" into the folder that lists it and its name; a path
// directly under the root is listed in "/". Nothing for "/" itself (and any path ending in
// "/"), which no folder lists.
struct ListedName {
    std::string_view parent, name;
};
std::optional<ListedName> listing_of(std::string_view path);

}  // namespace qm::backup
