#include "core/backup/manifest_db.hpp"

#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "core/common/files.hpp"

namespace fs = std::filesystem;

namespace qm::backup {

namespace {

namespace sb = qm::sqlite_bounds;

// The comparison is spelt out: a column declared COLLATE RTRIM would otherwise scan a long
// default's trailing spaces once for every row, work that SQLite counts as one instruction.
constexpr char kQuery[] = "SELECT fileID, relativePath, flags, file FROM Files WHERE domain = ? COLLATE BINARY";
constexpr std::array<const char*, 5> kQueryColumns = {"fileID", "relativePath", "flags", "file", "domain"};

constexpr const char* kNotPlain = "Files is not a plain table";
constexpr const char* kTooMuchWork = "reading it takes far more work than its size explains";
constexpr const char* kTooMuchData = "its rows hold far more data than its size explains";

// A write-ahead log starts with a 32-byte header; frames, each a page, follow it.
constexpr std::uintmax_t kWalHeaderBytes = 32;
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/' || c == ':';
}

fs::path with_suffix(fs::path p, const char* suffix) { return p += suffix; }

// A FIFO or a device at the name may not even be opened: SQLite would wait for a writer for
// good, or read a device that never ends.
bool is_regular(const fs::path& p, std::uintmax_t& size) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(p, ec))) return false;
    size = fs::file_size(p, ec);
    if (ec) size = 0;
    return true;
}

// Copies the regular file `from` as it is now to the new file `to`; returns the bytes copied.
std::uint64_t copy_regular(const fs::path& from, const fs::path& to) {
    files::RegularFile source(from);
    files::PartFile target(to, 0600);
    std::vector<char> piece(kCopyPiece);
    while (const std::size_t n = source.read(piece.data(), piece.size())) target.write(piece.data(), n);
    target.commit(false);
    return source.size();
}

int report_progress(void* meter) {
    // Nothing may be thrown through SQLite; a check that fails ends the reading.
    try {
        return static_cast<sb::QueryMeter*>(meter)->report() ? 1 : 0;
    } catch (...) {
        return 1;
    }
}

std::optional<std::string> optional_text(sqlite3_stmt* statement, int i) {
    if (sqlite3_column_type(statement, i) == SQLITE_NULL) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
    return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, i)));
}

}  // namespace

// A new folder of this user's own in the temporary folder; dropped, it goes with all in it.
class ManifestRows::Scratch {
public:
    Scratch() {
        const fs::path parent = fs::temp_directory_path();
        std::random_device random;
        for (int attempt = 0;; ++attempt) {
            const std::uint64_t tag = (std::uint64_t{random()} << 32) ^ random();
            char name[32];
            std::snprintf(name, sizeof name, "qm-manifest-%016llx", static_cast<unsigned long long>(tag));
            const fs::path folder = parent / name;
            std::error_code ec;
            if (fs::create_directory(folder, ec)) {
                fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
                if (!ec) {
                    path_ = folder;
                    return;
                }
                std::error_code ignored;
                fs::remove(folder, ignored);
            }
            // A name taken already is tried again with another; anything else is a failure.
            if (ec || attempt == 15)
                throw fs::filesystem_error("cannot create a private folder", folder,
                                           ec ? ec : std::make_error_code(std::errc::file_exists));
        }
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_only_uri(const fs::path& db, bool immutable) {
    const std::string path = db.generic_u8string();
    // An absolute path goes after an empty authority ("file:///..."); a Windows drive path has
    // no leading "/" of its own. A relative one stands alone after "file:".
    std::string uri = "file:";
    if (db.has_root_path()) uri += path.front() == '/' ? "//" : "///";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            uri += ch;
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0xF];
        }
    }
    return uri + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
}

// This form of close tolerates statements that are still open, though `query_`, declared after
// `db_`, is destroyed first.
void ManifestRows::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void ManifestRows::Close::operator()(sqlite3_stmt* query) const { sqlite3_finalize(query); }

ManifestRows::ManifestRows(const fs::path& db, std::string_view domain, std::function<bool()> stop) {
    std::uintmax_t db_bytes = 0, wal_bytes = 0;
    if (!is_regular(db, db_bytes)) throw SqliteError(SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN), true);
    // Opened as it is, SQLite would pass over the log's pages; opened plainly, even read-only,
    // it would write its -wal and -shm files beside the database. So a log with pages is read
    // from a copy of the two.
    fs::path source = db;
    std::uint64_t database_bytes = db_bytes;
    const fs::path wal = with_suffix(db, "-wal");
    const bool logged = is_regular(wal, wal_bytes) && wal_bytes > kWalHeaderBytes;
    if (logged) {
        scratch_ = std::make_unique<Scratch>();
        source = scratch_->path() / db.filename();
        database_bytes = copy_regular(db, source) + copy_regular(wal, with_suffix(source, "-wal"));
    }

    const std::string uri = read_only_uri(source, !logged);
    sqlite3* opened = nullptr;
    // SQLite hands out a connection even when the opening fails; it carries the message. One
    // thread uses it, so it needs no lock of its own around every call.
    const int open_code =
        sqlite3_open_v2(uri.c_str(), &opened, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(opened);
    if (open_code != SQLITE_OK) fail(open_code, true);
    sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH, sb::kLongestValue);
    meter_.emplace(database_bytes, std::move(stop));
    sqlite3_progress_handler(db_.get(), sb::kProgressStep, &report_progress, &*meter_);

    check_files_table();
    // Preparing names what is missing, in SQLite's words, before the columns are looked at.
    query_ = prepare(kQuery);
    check_stored_columns();
    const int bound =
        sqlite3_bind_text(query_.get(), 1, domain.data(), static_cast<int>(domain.size()), SQLITE_TRANSIENT);
    if (bound != SQLITE_OK) fail(bound, false);
}

ManifestRows::~ManifestRows() = default;

ManifestRows::Statement ManifestRows::prepare(std::string_view sql) const {
    sqlite3_stmt* made = nullptr;
    const int prepared = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &made, nullptr);
    Statement statement(made);
    if (prepared != SQLITE_OK) fail(prepared, false);
    return statement;
}

bool ManifestRows::step(const Statement& statement) const {
    const int code = sqlite3_step(statement.get());
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    fail(code, false);
}

// Views, virtual tables and the like run SQL of the file's own as soon as a statement names them.
void ManifestRows::check_files_table() const {
    const Statement lookup = prepare(sb::kSchemaEntryQuery);
    const int bound = sqlite3_bind_text(lookup.get(), 1, "Files", -1, SQLITE_STATIC);
    if (bound != SQLITE_OK) fail(bound, false);
    std::vector<sb::SchemaEntry> entries;
    while (step(lookup)) entries.push_back({optional_text(lookup.get(), 0), optional_text(lookup.get(), 1)});
    if (sb::table_kind(entries) == sb::TableKind::Other) throw SqliteError(SQLITE_ERROR, kNotPlain, false);
}

// A generated column works out its expression for every row, which SQLite counts as one
// instruction however long it takes.
void ManifestRows::check_stored_columns() const {
    const Statement info = prepare("PRAGMA table_info(Files)");
    std::vector<sb::ColumnInfo> columns;
    while (step(info)) {
        sb::ColumnInfo c;
        c.name = optional_text(info.get(), 1).value_or("");
        columns.push_back(std::move(c));
    }
    for (const char* name : kQueryColumns)
        if (!sb::lists_column(columns, name))
            throw SqliteError(SQLITE_ERROR, std::string("Files.") + name + " is a generated column", false);
}

void ManifestRows::fail(int code, bool opening) const {
    if ((code & 0xFF) == SQLITE_INTERRUPT && meter_ && meter_->out_of_work())
        throw SqliteError(SQLITE_INTERRUPT, kTooMuchWork, false);
    // Without a connection (out of memory) SQLite's message is its text for the code.
    if (!db_) throw SqliteError(code, sqlite3_errstr(code), opening);
    throw SqliteError(sqlite3_extended_errcode(db_.get()), sqlite3_errmsg(db_.get()), opening);
}

bool ManifestRows::next() {
    if (!step(query_)) return false;
    std::uint64_t bytes = 0;
    for (const Index i : {kFileId, kRelativePath, kFlags, kFile}) {
        const int type = sqlite3_column_type(query_.get(), i);
        if (type == SQLITE_TEXT || type == SQLITE_BLOB)
            bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(query_.get(), i));
    }
    // A long default fills every short row of a small file.
    if (!meter_->take_bytes(bytes)) throw SqliteError(SQLITE_TOOBIG, kTooMuchData, false);
    return true;
}

Column ManifestRows::column(Index i) const {
    Column out{Column::Type::Null, 0, 0.0, {}};
    // The type is asked before the value is read, because a conversion made by reading leaves the
    // reported type undefined.
    switch (sqlite3_column_type(query_.get(), i)) {
        case SQLITE_INTEGER:
            out.type = Column::Type::Integer;
            out.integer = sqlite3_column_int64(query_.get(), i);
            return out;
        case SQLITE_FLOAT:
            out.type = Column::Type::Real;
            out.real = sqlite3_column_double(query_.get(), i);
            return out;
        case SQLITE_TEXT:
            out.type = Column::Type::Text;
            out.bytes = bytes(i);
            return out;
        case SQLITE_BLOB:
            out.type = Column::Type::Blob;
            out.bytes = bytes(i);
            return out;
        default: return out;
    }
}

std::string_view ManifestRows::bytes(Index i) const {
    // The bytes first, then their count: SQLite's order for a value it may convert.
    const void* data = sqlite3_column_blob(query_.get(), i);
    const int size = sqlite3_column_bytes(query_.get(), i);
    // A null pointer is normal for NULL and for an empty blob, so only the error code tells a
    // failed allocation apart.
    if (!data && sqlite3_errcode(db_.get()) == SQLITE_NOMEM) fail(SQLITE_NOMEM, false);
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

std::optional<std::string_view> phone_path(std::string_view relative_path, std::string_view prefix) {
    if (relative_path.empty() || relative_path.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view rest = relative_path.substr(prefix.size());
    if (rest.empty()) return std::string_view("/");
    // Keeps a longer name from matching: with prefix "Media", "Media/a" gives "/a", but "MediaX/a"
    // leaves "X/a" and is refused.
    if (rest.front() != '/') return std::nullopt;
    return rest;
}

std::optional<ListedName> listing_of(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ListedName{"/", path};
    const std::string_view name = path.substr(slash + 1);
    if (name.empty()) return std::nullopt;
    return ListedName{slash == 0 ? std::string_view("/") : path.substr(0, slash), name};
}

}  // namespace qm::backup
