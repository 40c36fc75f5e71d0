// The rules for reading SQLite files someone else made: which schema entries are plain tables,
// and what a reading may spend.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/sqlite_bounds/sqlite_bounds.hpp"

namespace sb = qm::sqlite_bounds;

namespace {

sb::SchemaEntry entry(std::optional<std::string> type, std::optional<std::string> sql) {
    return {std::move(type), std::move(sql)};
}

TEST(SqliteBounds, OnlyTablesThatStoreTheirRowsArePlain) {
    struct Case {
        std::vector<sb::SchemaEntry> entries;
        sb::TableKind kind;
    };
    const Case cases[] = {
        {{}, sb::TableKind::Missing},
        {{entry("table", "CREATE TABLE Files (a)")}, sb::TableKind::Plain},
        {{entry("table", "create table \"Files\"(a)")}, sb::TableKind::Plain},
        {{entry("table", "CREATE TABLE\nFiles (a)")}, sb::TableKind::Plain},
        {{entry("table", "CREATE VIRTUAL TABLE Files USING fts5(a)")}, sb::TableKind::Other},
        {{entry("table", "CREATE TABLEFiles (a)")}, sb::TableKind::Other},
        {{entry("table", "CREATE TABLE")}, sb::TableKind::Other},
        {{entry("table", std::nullopt)}, sb::TableKind::Other},
        {{entry(std::nullopt, "CREATE TABLE Files (a)")}, sb::TableKind::Other},
        {{entry("view", "CREATE VIEW Files AS SELECT 1")}, sb::TableKind::Other},
        {{entry("table", "CREATE TABLE Files (a)"), entry("index", "CREATE INDEX files ON t(a)")},
         sb::TableKind::Other},
    };
    for (const Case& c : cases) {
        const std::string shown = c.entries.empty() ? "no entry" : c.entries[0].sql.value_or("NULL");
        EXPECT_EQ(sb::table_kind(c.entries), c.kind) << shown;
    }
}

TEST(SqliteBounds, ColumnsMatchAsSqliteMatchesNames) {
    const std::vector<sb::ColumnInfo> columns = {{"fileID", "TEXT", 1}, {"relativePath", "", 0}};
    EXPECT_TRUE(sb::lists_column(columns, "FILEID"));
    EXPECT_TRUE(sb::lists_column(columns, "relativepath"));
    EXPECT_FALSE(sb::lists_column(columns, "fileI"));
    EXPECT_FALSE(sb::lists_column(columns, "domain"));
}

TEST(SqliteBounds, AReadingEndsOnceItsWorkIsSpent) {
    // The floor: 2^22 instructions for the smallest file, then 16 a byte.
    for (const std::uint64_t bytes : {0u, 4096u}) {
        sb::QueryMeter meter(bytes);
        const std::uint64_t reports = ((std::uint64_t{1} << 22) + 16 * bytes) / sb::kProgressStep;
        for (std::uint64_t i = 0; i < reports; ++i) ASSERT_FALSE(meter.report()) << i;
        EXPECT_FALSE(meter.out_of_work());
        EXPECT_TRUE(meter.report());
        EXPECT_TRUE(meter.out_of_work());
        EXPECT_FALSE(meter.stop_asked());
    }
}

TEST(SqliteBounds, ValueBytesAreTakenUntilTooFewAreLeft) {
    sb::QueryMeter meter(1000);  // 2^20 + 4 a byte
    EXPECT_TRUE(meter.take_bytes((1u << 20) + 3000));
    EXPECT_FALSE(meter.take_bytes(1001));
    EXPECT_TRUE(meter.take_bytes(1000));
    EXPECT_FALSE(meter.take_bytes(1));
}

TEST(SqliteBounds, AStopIsAskedAtEveryReportUntilItAnswersTrue) {
    int asked = 0;
    sb::QueryMeter meter(0, [&asked] { return ++asked == 3; });
    EXPECT_FALSE(meter.report());
    EXPECT_FALSE(meter.report());
    EXPECT_TRUE(meter.report());
    EXPECT_TRUE(meter.report());
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(meter.stop_asked());
    EXPECT_FALSE(meter.out_of_work());
}

}  // namespace
