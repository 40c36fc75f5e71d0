/*
 * Judges from schema rows whether a name stands for a plain stored table, matches names without
 * regard to ASCII case, and meters what a reading spends. QueryMeter holds two separate
 * allowances, work and bytes, both set from the file's size at construction and only counted down
 * after that.
 */
#include "core/sqlite_bounds/sqlite_bounds.hpp"

#include <utility>

namespace qm::sqlite_bounds {

namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Bytes from 0x80 up belong to a word. The cast comes first because, where char is signed, they
// would compare as negative.
bool continues_a_word(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (ascii_upper(c) >= 'A' && ascii_upper(c) <= 'Z') || c == '_' || c == '$' ||
           u >= 0x80;
}

// "create table t" passes, while "CREATE VIRTUAL TABLE t" fails although its type is table too.
// The size test keeps sql[head.size()] inside the text.
bool is_plain_table(const SchemaEntry& entry) {
    constexpr std::string_view head = "CREATE TABLE";
    if (!entry.type || *entry.type != "table" || !entry.sql) return false;
    const std::string_view sql = *entry.sql;
    return sql.size() > head.size() && same_name(sql.substr(0, head.size()), head) &&
           !continues_a_word(sql[head.size()]);
}

// A table's rows are all a file can hand out; the floors cover the smallest files.
constexpr std::uint64_t kInstructionsPerByte = 16;
constexpr std::uint64_t kBaseInstructions = std::uint64_t{1} << 22;
// Four bytes a character: the widest form the interpreter keeps a text in.
constexpr std::uint64_t kValueBytesPerByte = 4;
constexpr std::uint64_t kBaseValueBytes = std::uint64_t{1} << 20;

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

TableKind table_kind(const std::vector<SchemaEntry>& entries) {
    if (entries.empty()) return TableKind::Missing;
    for (const SchemaEntry& e : entries)
        if (!is_plain_table(e)) return TableKind::Other;
    return TableKind::Plain;
}

bool lists_column(const std::vector<ColumnInfo>& columns, std::string_view name) {
    for (const ColumnInfo& c : columns)
        if (same_name(c.name, name)) return true;
    return false;
}

// A file of 1 MiB gets 256 + 1024 = 1280 reports and 1 + 4 = 5 MiB of values.
QueryMeter::QueryMeter(std::uint64_t database_bytes, std::function<bool()> stop)
    : reports_left_((kBaseInstructions + kInstructionsPerByte * database_bytes) / kProgressStep),
      bytes_left_(kBaseValueBytes + kValueBytesPerByte * database_bytes),
      stop_(std::move(stop)) {}

bool QueryMeter::report() {
    // A true answer is kept, so stop is not called again after it.
    if (stop_ && !stop_asked_) stop_asked_ = stop_();
    if (stop_asked_) return true;
    if (reports_left_ == 0) {
        out_of_work_ = true;
        return true;
    }
    --reports_left_;
    return false;
}

bool QueryMeter::take_bytes(std::uint64_t n) {
    // Comparing before subtracting keeps the unsigned count from wrapping.
    if (n > bytes_left_) return false;
    bytes_left_ -= n;
    return true;
}

}  // namespace qm::sqlite_bounds
