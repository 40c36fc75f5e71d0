#pragma once
// A backup's list of files, Manifest.db: read-only and creating nothing beside it, one row at a
// time, the rows of one domain, within the bounds of a file someone else made.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/errors.hpp"
#include "core/sqlite_bounds/sqlite_bounds.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qm::backup {

// The SQLite URI that opens `db` read-only: "file:", the path with forward slashes and every
// byte that could act as a delimiter percent-encoded, then "?mode=ro", and with `immutable`
// "&immutable=1": SQLite then reads the file as it is, creates nothing beside it and takes no
// locks, but also passes over a write-ahead log beside it.
std::string read_only_uri(const std::filesystem::path& db, bool immutable);

// One value of a row, as SQLite stored it. `bytes` holds a text or blob, valid until the next
// step.
struct Column {
    enum class Type { Integer, Real, Text, Blob, Null } type;
    std::int64_t integer;
    double real;
    std::string_view bytes;
};

// The rows of the query "SELECT fileID, relativePath, flags, file FROM Files WHERE domain = ?"
// for one domain, stepped one at a time.
//
// `db` must be a regular file. It is read as it is, unless a write-ahead log beside it
// ("<db>-wal") holds pages: then the two are copied into a private folder in the system's
// temporary folder and the copy is read, and the folder goes, with every file in it, when the
// rows do. Files must be a plain table whose named columns are stored ones; the reading runs
// within the bounds of sqlite_bounds, and `stop`, when given, is asked as SQLite works: once it
// answers true, the reading ends with SqliteError SQLITE_INTERRUPT.
//
// Throws SqliteError: with `opening` set when the file cannot be opened (also when it is no
// regular file), without it for every failure of the query and of reading its rows, a refusal of
// a file built to hurt its reader included. std::filesystem::filesystem_error when the copy
// cannot be made.
class ManifestRows {
public:
    enum Index { kFileId, kRelativePath, kFlags, kFile };

    ManifestRows(const std::filesystem::path& db, std::string_view domain, std::function<bool()> stop = {});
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
    using Statement = std::unique_ptr<sqlite3_stmt, Close>;
    class Scratch;

    Statement prepare(std::string_view sql) const;
    // Steps one of the module's own statements: true with a row, false after the last.
    bool step(const Statement& statement) const;
    void check_files_table() const;
    void check_stored_columns() const;
    [[noreturn]] void fail(int code, bool opening) const;

    // Declared in the order they must outlive each other: the copy's folder outlives the
    // connection that reads it, the meter the connection that reports to it.
    std::unique_ptr<Scratch> scratch_;
    std::optional<sqlite_bounds::QueryMeter> meter_;
    std::unique_ptr<sqlite3, Close> db_;
    Statement query_;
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
