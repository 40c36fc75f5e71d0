// Data protection for the current user, as Wine gives it, and failures Wine does not give put in
// through the table.
#include <string>

#include "core/win32/dpapi.hpp"
#include "core/win32/entry_points.hpp"
#include "support.hpp"

namespace qm::win32::dpapi {
namespace {

std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
    return out;
}

class RoundTrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RoundTrip, GivesTheDataBack) {
    const std::string data = pattern(GetParam());
    const std::string sealed = protect(data);
    EXPECT_GT(sealed.size(), data.size());
    // A secret of a few bytes turns up in random output by chance.
    if (data.size() >= 16) {
        EXPECT_EQ(sealed.find(data), std::string::npos);
    }
    EXPECT_EQ(unprotect(sealed), data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip, ::testing::Values(0, 1, 16, 1 << 20));

TEST(Unprotect, RefusesChangedAndCutData) {
    const std::string sealed = protect("the pairing record's private key");
    // In the encrypted data and in its signature at the end: Wine leaves some of the header
    // (the master key's identifier, the salt) unchecked.
    for (std::size_t at : {sealed.size() - 40, sealed.size() - 1}) {
        std::string changed = sealed;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_EQ(testing::windows_code([&] { unprotect(changed); }), 13u) << "byte " << at;  // ERROR_INVALID_DATA
    }
    for (std::size_t size : {std::size_t{0}, std::size_t{20}, sealed.size() / 2, sealed.size() - 1})
        EXPECT_NE(testing::windows_code([&] { unprotect(sealed.substr(0, size)); }), 0u) << size << " bytes";
}

// What a stand-in was given; it fails with the code a user's unreadable master key gets.
constexpr DWORD kBadKeyState = 0x8009000B;  // NTE_BAD_KEY_STATE
struct Given {
    bool description, entropy, prompt;
    DWORD flags;
} given;

template <class Description>
BOOL WINAPI failing(Blob*, Description description, Blob* entropy, void*, void* prompt, DWORD flags, Blob*) {
    given = {description != nullptr, entropy != nullptr, prompt != nullptr, flags};
    SetLastError(kBadKeyState);
    return FALSE;
}

TEST(DataProtection, AFailedCallIsItsCodeAndNeverAsksTheUser) {
    for (bool protecting : {true, false}) {
        DpapiEntryPoints calls = system_dpapi_entry_points();
        calls.CryptProtectData = failing<LPCWSTR>;
        calls.CryptUnprotectData = failing<LPWSTR*>;
        given = {true, true, true, 0};
        const unsigned long code =
            testing::windows_code([&] { protecting ? protect("x", calls) : unprotect("x", calls); });
        EXPECT_EQ(code, kBadKeyState) << protecting;
        EXPECT_EQ(given.flags, 0x1u) << "CRYPTPROTECT_UI_FORBIDDEN";
        EXPECT_FALSE(given.description || given.entropy || given.prompt) << protecting;
    }
}

}  // namespace
}  // namespace qm::win32::dpapi
