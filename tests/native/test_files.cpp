// The ".part" writer, what a reader of the target can see at each step; and reads of files that
// are regular files and nothing else.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

// The code of the filesystem_error that `action` throws; none when it throws none.
template <class Action>
std::errc errc_of(Action&& action) {
    try {
        action();
    } catch (const fs::filesystem_error& e) {
        return static_cast<std::errc>(e.code().value());
    }
    return std::errc{};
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
    EXPECT_EQ(errc_of([&] { qm::files::PartFile part(t.dir / "no" / "such"); }), std::errc::no_such_file_or_directory);
}

TEST(PartFile, APlantedPartIsReplacedNeverWrittenThrough) {
    TempDir t;
    const fs::path target = t.dir / "photo.jpg", victim = t.dir / "Manifest.db";
    std::ofstream(victim) << "the backup's own";
    fs::create_symlink(victim, qm::files::part_path(target));
    {
        qm::files::PartFile part(target);
        part.write("photo");
        part.commit();
    }
    EXPECT_EQ(slurp(victim), "the backup's own");
    EXPECT_EQ(slurp(target), "photo");
    EXPECT_FALSE(fs::is_symlink(target));

    std::ofstream(qm::files::part_path(target)) << "left by a failed save, and longer";
    qm::files::PartFile again(target);
    again.write("new");
    again.commit();
    EXPECT_EQ(slurp(target), "new");
}

TEST(PartFile, AFolderAtThePartNameFailsAndStays) {
    TempDir t;
    const fs::path target = t.dir / "a";
    fs::create_directories(qm::files::part_path(target) / "inside");
    EXPECT_THROW(qm::files::PartFile{target}, fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(qm::files::part_path(target) / "inside"));
}

TEST(PartFile, OneTargetTakesTurnsWithinTheProcess) {
    TempDir t;
    const fs::path target = t.dir / "dest";
    std::atomic<bool> second_started{false}, second_made{false};
    std::thread second;
    {
        qm::files::PartFile first(target);
        first.write("first");
        second = std::thread([&] {
            second_started = true;
            qm::files::PartFile other(t.dir / "." / "dest");  // the same target, spelt otherwise
            second_made = true;
            other.write("second");
            other.commit();
        });
        while (!second_started) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(second_made) << "two writers shared one .part file";
        first.commit();
    }
    second.join();
    EXPECT_EQ(slurp(target), "second");
}

struct Fifo {
    fs::path path;
    explicit Fifo(fs::path p) : path(std::move(p)) { EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0); }
};

std::errc refusal_of(const fs::path& p, qm::files::RegularFile::Links links = qm::files::RegularFile::Links::Follow) {
    return errc_of([&] { qm::files::RegularFile file(p, links); });
}

TEST(RegularFile, AnythingButARegularFileIsRefusedBeforeAnyRead) {
    TempDir t;
    const Fifo fifo(t.dir / "fifo");  // a read would wait for a writer for good
    EXPECT_EQ(refusal_of(fifo.path), std::errc::invalid_argument);
    EXPECT_EQ(refusal_of("/dev/zero"), std::errc::invalid_argument);  // a read that never ends
    fs::create_symlink("/dev/zero", t.dir / "zero");
    EXPECT_EQ(refusal_of(t.dir / "zero"), std::errc::invalid_argument);
    EXPECT_EQ(refusal_of(t.dir), std::errc::is_a_directory);
    EXPECT_EQ(refusal_of(t.dir / "missing"), std::errc::no_such_file_or_directory);

    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string where = (t.dir / "socket").string();
    where.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_NE(refusal_of(t.dir / "socket"), std::errc{});
    ::close(s);
}

TEST(RegularFile, LinksAreFollowedOrRefusedAsAsked) {
    TempDir t;
    std::ofstream(t.dir / "real") << "bytes";
    fs::create_symlink(t.dir / "real", t.dir / "link");
    EXPECT_EQ(refusal_of(t.dir / "link"), std::errc{});
    EXPECT_EQ(refusal_of(t.dir / "link", qm::files::RegularFile::Links::Refuse),
              std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(refusal_of(t.dir / "real", qm::files::RegularFile::Links::Refuse), std::errc{});
}

TEST(RegularFile, ReadsEndAtTheSizeItHadWhenOpened) {
    TempDir t;
    const fs::path p = t.dir / "growing";
    std::ofstream(p) << "0123456789";
    qm::files::RegularFile file(p);
    std::ofstream(p, std::ios::app) << "appended later";
    EXPECT_EQ(file.size(), 10u);
    char out[64];
    EXPECT_EQ(file.read(out, 4), 4u);
    EXPECT_EQ(file.read(out + 4, sizeof out - 4), 6u);
    EXPECT_EQ(std::string(out, 10), "0123456789");
    EXPECT_EQ(file.read(out, sizeof out), 0u);
}

TEST(RegularFile, AWholeReadHasACeiling) {
    TempDir t;
    const fs::path p = t.dir / "plist";
    std::ofstream(p) << "12345";
    EXPECT_EQ(qm::files::read_regular(p, 5), "12345");
    EXPECT_EQ(errc_of([&] { qm::files::read_regular(p, 4); }), std::errc::file_too_large);
}

}  // namespace
