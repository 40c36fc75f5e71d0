// The ".part" writer: what a reader of the target can see at each step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/common/files.hpp"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The process id and the test's name keep parallel runs apart. The name comes from the running
// test, so this can only be created inside one.
struct TempDir {
    fs::path dir = fs::temp_directory_path() / ("qm-files-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    TempDir() { fs::create_directories(dir); }
    ~TempDir() { fs::remove_all(dir); }
};

TEST(PartFile, CommitReplacesTheTargetOnlyAtTheEnd) {
    TempDir t;
    const fs::path target = t.dir / "record.plist";
    // The temporary stream closes at the end of the statement, so "old" is in the file before the
    // writer starts.
    std::ofstream(target) << "old";
    qm::files::PartFile part(target, 0600);
    part.write("new ");
    // What has been written so far must not show in the target before commit.
    EXPECT_EQ(slurp(target), "old");
    struct stat st {};
    ASSERT_EQ(::stat(part.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "readable by others before it is complete";
    part.write("bytes");
    part.commit();
    EXPECT_EQ(slurp(target), "new bytes");
    EXPECT_FALSE(fs::exists(qm::files::part_path(target)));
}

TEST(PartFile, DiscardRemovesAndDroppingLeavesThePart) {
    TempDir t;
    const fs::path target = t.dir / "a";
    {
        qm::files::PartFile part(target);
        part.write("x");
        part.discard();
    }
    EXPECT_FALSE(fs::exists(qm::files::part_path(target)));
    { qm::files::PartFile(target).write("half"); }
    // The unnamed writer was destroyed without commit or discard, and its bytes stay in the part
    // file.
    EXPECT_EQ(slurp(qm::files::part_path(target)), "half");
    EXPECT_FALSE(fs::exists(target));
}

TEST(PartFile, MissingFolderThrowsWithTheSystemsCode) {
    TempDir t;
    try {
        // The folder "no" does not exist, so the constructor itself has to throw.
        qm::files::PartFile part(t.dir / "no" / "such");
        FAIL() << "created a file in a missing folder";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

}  // namespace
