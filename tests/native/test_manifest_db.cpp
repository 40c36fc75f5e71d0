// Reading Manifest.db where a Python test cannot reach: a stop check that fails while SQLite
// runs it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/backup/manifest_db.hpp"

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path dir = fs::temp_directory_path() / ("qm-manifest-test-" + std::to_string(::getpid()));
    TempDir() { fs::create_directories(dir); }
    ~TempDir() { fs::remove_all(dir); }
};

// A Manifest.db of `rows` rows of the domain "D".
void write_manifest(const fs::path& db, int rows) {
    sqlite3* con = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &con), SQLITE_OK);
    const std::string script =
        "CREATE TABLE Files (fileID, domain, relativePath, flags, file);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) + ") INSERT INTO Files SELECT i, 'D', 'Media/' || i, 1, NULL FROM n;";
    EXPECT_EQ(sqlite3_exec(con, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(con);
}

TEST(ManifestRows, AStopCheckThatThrowsEndsTheReading) {
    TempDir t;
    const fs::path db = t.dir / "Manifest.db";
    write_manifest(db, 20000);
    int asked = 0;
    qm::backup::ManifestRows rows(db, "D", [&asked]() -> bool {
        ++asked;
        throw std::runtime_error("the check failed");
    });
    try {
        while (rows.next()) {
        }
        FAIL() << "read to the end";
    } catch (const qm::SqliteError& e) {
        EXPECT_EQ(e.code, SQLITE_INTERRUPT);
        EXPECT_FALSE(e.opening);
    }
    EXPECT_EQ(asked, 1);
}

}  // namespace
