#pragma once
// Reading an SQLite file that someone else made (a phone's photo library, a backup's list of
// files) within bounds. SQLite runs the SQL a view holds, a virtual table's module or a generated
// column's expression as soon as a statement names it, and a small file can make a query run for
// good or hand out gigabytes. So a table is looked up in sqlite_master before anything names it,
// a query names only columns that PRAGMA table_info lists, and the reading runs under a budget of
// work and of bytes fitted to the file's size, with no value longer than kLongestValue. The
// SQLite calls are the reader's own, on its own connection.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::sqlite_bounds {

// SQLite's comparison of names and keywords: ASCII letters in either case.
bool same_name(std::string_view a, std::string_view b);

// The schema entries of one name, its type and CREATE statement; the name is bound as the one
// parameter.
inline constexpr const char* kSchemaEntryQuery = "SELECT type, sql FROM sqlite_master WHERE name = ? COLLATE NOCASE";
struct SchemaEntry {
    std::optional<std::string> type, sql;  // nothing for NULL
};

// What the entries of one name show: none, tables that store their rows and nothing else, or
// anything else (a view, a virtual table, an index). SQLite refuses a file whose entry's type or
// name disagrees with its CREATE statement, so the statement's head settles it.
enum class TableKind { Missing, Plain, Other };
TableKind table_kind(const std::vector<SchemaEntry>& entries);

// One row of PRAGMA table_info: a column's name, declared type, and place in the primary key
// (0 outside it).
struct ColumnInfo {
    std::string name;
    std::string type;
    long long pk = 0;
};

// Whether `columns` lists `name`, matched as SQLite matches names. A column of a plain table that
// PRAGMA table_info leaves out is a generated one, whose expression would run for every row read.
bool lists_column(const std::vector<ColumnInfo>& columns, std::string_view name);

// The size of the database a connection reads, in bytes, for readers that know only the
// connection.
inline constexpr const char* kDatabaseSizeQuery =
    "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()";

// How often SQLite reports progress, in instructions; a coarse step keeps the cost of the report
// out of the way.
inline constexpr int kProgressStep = 16384;
// The longest text or blob (and row) SQLite hands out while reading: names, paths and records of
// a phone's files are far shorter.
inline constexpr int kLongestValue = 1 << 20;

// What one reading of a file of `database_bytes` has left to spend, counted as it goes. A real
// file needs well under one SQLite instruction per byte and holds each value once; one that needs
// far more (a join on a column whose type keeps it from its index, one row joined to thousands, a
// long default filled into every short row) is refused rather than followed. `stop`, when given,
// is the caller's own reason to end the reading early (a Ctrl-C), asked at every report.
class QueryMeter {
public:
    explicit QueryMeter(std::uint64_t database_bytes, std::function<bool()> stop = {});

    // For SQLite's progress handler, every kProgressStep instructions: true when the statement
    // must be abandoned, because the work is spent or `stop` answered true.
    bool report();
    // Takes `n` bytes of texts and blobs handed out; false, taking nothing, when fewer are left.
    bool take_bytes(std::uint64_t n);

    bool out_of_work() const { return out_of_work_; }
    bool stop_asked() const { return stop_asked_; }

private:
    std::uint64_t reports_left_, bytes_left_;
    std::function<bool()> stop_;
    bool out_of_work_ = false, stop_asked_ = false;
};

}  // namespace qm::sqlite_bounds
