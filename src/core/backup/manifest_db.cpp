#include "core/backup/manifest_db.hpp"

#include <sqlite3.h>

namespace qm::backup {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/' || c == ':';
}

}  // namespace

std::string read_only_uri(const std::filesystem::path& db) {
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
    return uri + "?mode=ro";
}

void ManifestRows::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void ManifestRows::Close::operator()(sqlite3_stmt* query) const { sqlite3_finalize(query); }

ManifestRows::ManifestRows(const std::filesystem::path& db, std::string_view domain) {
    const std::string uri = read_only_uri(db);
    sqlite3* opened = nullptr;
    // SQLite hands out a connection even when the opening fails; it carries the message.
    const int open_code = sqlite3_open_v2(uri.c_str(), &opened, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    db_.reset(opened);
    if (open_code != SQLITE_OK) fail(open_code, true);
    static constexpr char kQuery[] = "SELECT fileID, relativePath, flags, file FROM Files WHERE domain = ?";
    sqlite3_stmt* query = nullptr;
    const int prepared = sqlite3_prepare_v2(db_.get(), kQuery, sizeof kQuery - 1, &query, nullptr);
    query_.reset(query);
    if (prepared != SQLITE_OK) fail(prepared, false);
    const int bound =
        sqlite3_bind_text(query_.get(), 1, domain.data(), static_cast<int>(domain.size()), SQLITE_TRANSIENT);
    if (bound != SQLITE_OK) fail(bound, false);
}

ManifestRows::~ManifestRows() = default;

void ManifestRows::fail(int code, bool opening) const {
    // Without a connection (out of memory) SQLite's message is its text for the code.
    if (!db_) throw SqliteError(code, sqlite3_errstr(code), opening);
    throw SqliteError(sqlite3_extended_errcode(db_.get()), sqlite3_errmsg(db_.get()), opening);
}

bool ManifestRows::next() {
    const int step = sqlite3_step(query_.get());
    if (step == SQLITE_ROW) return true;
    if (step == SQLITE_DONE) return false;
    fail(step, false);
}

Column ManifestRows::column(Index i) const {
    Column out{Column::Type::Null, 0, 0.0, {}};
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
    if (!data && sqlite3_errcode(db_.get()) == SQLITE_NOMEM) fail(SQLITE_NOMEM, false);
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

std::optional<std::string_view> phone_path(std::string_view relative_path, std::string_view prefix) {
    if (relative_path.empty() || relative_path.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view rest = relative_path.substr(prefix.size());
    if (rest.empty()) return std::string_view("/");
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
