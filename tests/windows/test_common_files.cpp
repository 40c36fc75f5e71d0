// The shared file helpers on Windows: reads of regular files and nothing else, and ".part"
// files that are new ones of their own. Wine 8 makes no symbolic links (CreateSymbolicLinkW
// succeeds and leaves nothing), so the rows that need one are skipped there.
#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "core/common/files.hpp"
#include "support.hpp"

namespace qm::files {
namespace {

namespace support = qm::win32::testing;
using support::TempFolder;
using support::write_file;
using support::fs::path;
using Links = RegularFile::Links;

std::string slurp(const path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A symbolic link at `link`, if the system makes one.
bool made_symlink(const path& link, const path& target) {
    CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}
#define QM_SYMLINK_OR_SKIP(link, target) \
    if (!made_symlink(link, target)) GTEST_SKIP() << "no symbolic links here (Wine makes none)"

// The code of the filesystem_error that `action` throws; none when it throws none.
template <class Action>
std::error_code code_of(Action&& action) {
    try {
        action();
    } catch (const std::filesystem::filesystem_error& e) {
        return e.code();
    }
    return {};
}

// The code of the filesystem_error that opening `p` throws; none when it opens.
std::error_code refusal_of(const path& p, Links links = Links::Follow) {
    return code_of([&] { RegularFile file(p, links); });
}

TEST(RegularFile, ReadsEndAtTheSizeItHadWhenOpened) {
    TempFolder folder;
    const path p = folder / L"growing";
    write_file(p, "0123456789");
    RegularFile file(p);
    std::ofstream(p, std::ios::binary | std::ios::app) << "appended later";
    EXPECT_EQ(file.size(), 10u);
    char out[64];
    EXPECT_EQ(file.read(out, 4), 4u);
    EXPECT_EQ(file.read(out + 4, sizeof out - 4), 6u);
    EXPECT_EQ(std::string(out, 10), "0123456789");
    EXPECT_EQ(file.read(out, sizeof out), 0u);
}

TEST(RegularFile, AnythingButARegularFileIsRefusedBeforeAnyRead) {
    TempFolder folder;
    const path pipe = L"\\\\.\\pipe\\qm-files-" + std::to_wstring(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // A read from either would wait for a writer, or never end.
    EXPECT_EQ(refusal_of(pipe), std::errc::invalid_argument);
    EXPECT_EQ(refusal_of(L"NUL"), std::errc::invalid_argument);
    CloseHandle(server);
    for (Links links : {Links::Follow, Links::Refuse})
        EXPECT_EQ(refusal_of(folder / L".", links), std::errc::is_a_directory);
    EXPECT_EQ(refusal_of(folder / L"missing"), std::errc::no_such_file_or_directory);
}

TEST(RegularFile, LinksAreFollowedOrRefusedAsAsked) {
    TempFolder folder;
    write_file(folder / L"real", "bytes");
    EXPECT_EQ(refusal_of(folder / L"real", Links::Refuse), std::error_code{});
    QM_SYMLINK_OR_SKIP(folder / L"link", folder / L"real");
    EXPECT_EQ(refusal_of(folder / L"link"), std::error_code{});
    EXPECT_EQ(refusal_of(folder / L"link", Links::Refuse), std::errc::too_many_symbolic_link_levels);
}

TEST(RegularFile, AWholeReadHasACeiling) {
    TempFolder folder;
    const path p = folder / L"record.plist";
    write_file(p, "12345");
    EXPECT_EQ(read_regular(p, 5), "12345");
    EXPECT_EQ(refusal_of(p), std::error_code{});
    EXPECT_EQ(code_of([&] { read_regular(p, 4); }), std::errc::file_too_large);
}

TEST(PartFile, CommitReplacesTheTargetOnlyAtTheEnd) {
    TempFolder folder;
    const path target = folder / L"record.plist";
    write_file(target, "old");
    PartFile part(target, 0600);
    part.write("new ");
    EXPECT_EQ(slurp(target), "old");
    part.write("bytes");
    part.commit();
    EXPECT_EQ(slurp(target), "new bytes");
    EXPECT_FALSE(support::fs::exists(part_path(target)));
}

TEST(PartFile, ALeftoverPartIsReplacedNotReused) {
    TempFolder folder;
    const path target = folder / L"photo.jpg";
    write_file(part_path(target), "left by a failed save, and longer");
    PartFile part(target);
    part.write("new");
    EXPECT_EQ(slurp(part_path(target)), "new");
    part.commit();
    EXPECT_EQ(slurp(target), "new");
}

TEST(PartFile, APlantedLinkIsReplacedNeverWrittenThrough) {
    TempFolder folder;
    const path target = folder / L"photo.jpg", victim = folder / L"Manifest.db";
    write_file(victim, "the backup's own");
    QM_SYMLINK_OR_SKIP(part_path(target), victim);
    PartFile part(target);
    part.write("photo");
    part.commit();
    EXPECT_EQ(slurp(victim), "the backup's own");
    EXPECT_EQ(slurp(target), "photo");
    EXPECT_FALSE(support::fs::is_symlink(target));
}

TEST(PartFile, DiscardRemovesAndDroppingLeavesThePart) {
    TempFolder folder;
    const path target = folder / L"a";
    {
        PartFile part(target);
        part.write("x");
        part.discard();
    }
    EXPECT_FALSE(support::fs::exists(part_path(target)));
    { PartFile(target).write("half"); }
    EXPECT_EQ(slurp(part_path(target)), "half");
    EXPECT_FALSE(support::fs::exists(target));
}

TEST(PartFile, AFolderAtThePartNameFailsAndStays) {
    TempFolder folder;
    const path target = folder / L"a";
    support::fs::create_directories(part_path(target) / L"inside");
    EXPECT_THROW(PartFile{target}, std::filesystem::filesystem_error);
    EXPECT_TRUE(support::fs::is_directory(part_path(target) / L"inside"));
    EXPECT_EQ(code_of([&] { PartFile part(folder / L"no" / L"such"); }), std::errc::no_such_file_or_directory);
}

TEST(PartFile, OneTargetTakesTurnsHoweverItIsSpelt) {
    TempFolder folder;
    const path target = folder / L"dest";
    // Windows takes either separator; the turn is the same one.
    const path spelt_otherwise = (folder / L".").wstring() + L"/dest";
    std::atomic<bool> second_started{false}, second_made{false};
    std::thread second;
    {
        PartFile first(target);
        first.write("first");
        second = std::thread([&] {
            second_started = true;
            PartFile other(spelt_otherwise);
            second_made = true;
            other.write("second");
            other.commit();
        });
        for (int i = 0; i < 1000 && !second_started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(second_made) << "two writers shared one .part file";
        first.commit();
    }
    second.join();
    EXPECT_EQ(slurp(target), "second");
}

TEST(CopyWithMetadata, KeepsContentAndTimes) {
    TempFolder folder;
    const path from = folder / L"IMG_0001.HEIC", to = folder / L"copy.HEIC";
    write_file(from, "picture");
    const auto then = support::fs::last_write_time(from) - std::chrono::hours(24 * 400);
    support::fs::last_write_time(from, then);
    write_file(to, "an older, longer copy");
    copy_with_metadata(from, to);
    EXPECT_EQ(slurp(to), "picture");
    EXPECT_EQ(support::fs::last_write_time(to), then);
}

}  // namespace
}  // namespace qm::files
