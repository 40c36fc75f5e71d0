// A file of the backup decrypted piece by piece, with a decryptor that shows which bytes come
// out where and, as a C++ decryptor may, gives each answer in the one string it reuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/backup/stored_files.hpp"

namespace fs = std::filesystem;
namespace bk = qm::backup;

namespace {

// Gives back the whole 16-byte blocks fed so far, as AES-CBC does, only unchanged; finalize
// fails on a part-block left over, as AES-CBC's does, and otherwise gives `finale`.
class BlockEcho final : public bk::StreamDecryptor {
public:
    BlockEcho(std::size_t chunk, std::string finale)
        : memory_(bk::DecryptedStream::buffer_size(chunk)), finale_(std::move(finale)) {}

    char* buffer() override { return memory_.data(); }
    std::string_view update(std::size_t n) override {
        pending_.append(memory_.data(), n);
        const std::size_t whole = pending_.size() / bk::kBlock * bk::kBlock;
        answer_.assign(pending_, 0, whole);
        pending_.erase(0, whole);
        return answer_;
    }
    std::string_view finalize() override {
        if (!pending_.empty()) throw std::length_error("a part-block is left over");
        answer_ = finale_;
        return answer_;
    }

private:
    std::vector<char> memory_;
    std::string finale_, pending_, answer_;
};

// The test's own file: its name is the test's, whose "/" parts become "-".
struct StoredFile {
    fs::path path = fs::temp_directory_path() / ("qm-stored-" + std::to_string(::getpid()) + "-" + test_name());
    explicit StoredFile(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    ~StoredFile() { fs::remove(path); }

    static std::string test_name() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        return name;
    }
};

std::vector<std::string> pieces_of(const fs::path& path, std::size_t chunk, bk::DecryptedStream::Settings settings,
                                   bk::StreamDecryptor& decryptor) {
    bk::DecryptedStream stream(path, qm::files::RegularFile::Links::Refuse, chunk, settings);
    std::vector<std::string> out;
    while (const std::optional<std::string_view> piece = stream.next(decryptor)) out.emplace_back(*piece);
    EXPECT_FALSE(stream.next(decryptor));
    return out;
}

const std::string X16(16, 'x'), PAD16(16, '\x10');

struct Case {
    const char* name;
    std::string stored;
    std::size_t chunk;
    bool unpad;
    std::optional<std::uint64_t> size;
    std::string finale;
    std::vector<std::string> pieces;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Pieces : public ::testing::TestWithParam<Case> {};

// One piece per read, the first empty since all it read is held back, and then the tail.
TEST_P(Pieces, OnePerReadAndTheTail) {
    const Case& c = GetParam();
    StoredFile file(c.stored);
    BlockEcho decryptor(c.chunk, c.finale);
    bk::DecryptedStream::Settings settings;
    settings.unpad = c.unpad;
    settings.size = c.size;
    EXPECT_EQ(pieces_of(file.path, c.chunk, settings, decryptor), c.pieces);
}

INSTANTIATE_TEST_SUITE_P(
    DecryptedStream, Pieces,
    ::testing::Values(
        Case{"PaddingRemoved", X16 + X16 + PAD16, 16, true, std::nullopt, "", {"", X16, X16, ""}},
        Case{"PaddingKept", X16 + X16 + PAD16, 16, false, std::nullopt, "", {"", X16, X16, PAD16}},
        Case{"CutToTheSize", X16 + X16 + PAD16, 16, true, 20, "", {"", X16, "xxxx", ""}},
        Case{"ASizeBeyondTheContentCutsNothing", X16 + PAD16, 16, true, 1000, "", {"", X16, ""}},
        Case{"PiecesAcrossBlocks", X16 + X16 + PAD16, 20, true, std::nullopt, "", {"", X16, X16, ""}},
        Case{"OneReadForTheWholeFile", X16 + X16 + PAD16, 1024, true, std::nullopt, "", {X16 + X16, ""}},
        Case{"AnEmptyFileHasOnlyTheTail", "", 16, true, std::nullopt, "", {""}},
        Case{"APaddingNotWellFormedStays",
             X16 + std::string(13, 'y') + "\x01\x03\x03",
             16,
             true,
             std::nullopt,
             "",
             {"", X16, std::string(13, 'y') + "\x01\x03\x03"}},
        // What the decryptor gives at its end joins the bytes held back, though it reuses the
        // string that held them.
        Case{"TheTailJoinsWhatFinalizeGives", X16 + PAD16, 16, false, std::nullopt, "end", {"", X16, PAD16 + "end"}}),
    [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

TEST(DecryptedStream, AFileOfPartBlocksFailsAtTheTail) {
    StoredFile file(X16 + X16 + "abc");
    BlockEcho decryptor(16, "");
    bk::DecryptedStream stream(file.path, qm::files::RegularFile::Links::Refuse, 16, {});
    for (const std::string& expected : {std::string(), X16, std::string()})
        EXPECT_EQ(*stream.next(decryptor), expected);
    EXPECT_THROW(stream.next(decryptor), std::length_error);
    EXPECT_FALSE(stream.next(decryptor));  // ended: the decryptor is not asked to finish twice
}

}  // namespace
