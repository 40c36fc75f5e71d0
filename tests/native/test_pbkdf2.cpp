// The fast PBKDF2 against OpenSSL's own, byte for byte: passwords around HMAC's 64-byte block,
// empty and binary inputs, one, two and many rounds, outputs of part and several digests; and a
// derivation stopped part way.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>

#include "core/backup/pbkdf2.hpp"

namespace {

using qm::backup::Hash;

// Repeatable bytes over the whole range, NUL and values above 127 included. The i >> 3 term keeps
// the pattern from repeating every 256 bytes.
std::string bytes_of(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 3)) & 0xFF);
    return s;
}

std::string openssl_pbkdf2(Hash hash, const std::string& password, const std::string& salt, int rounds,
                           std::size_t length) {
    std::string out(length, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                     reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                     rounds, hash == Hash::Sha1 ? EVP_sha1() : EVP_sha256(), static_cast<int>(length),
                                     reinterpret_cast<unsigned char*>(out.data()));
    // Reports a failure of the reference itself, which would otherwise look like a mismatch of the
    // code under test.
    EXPECT_EQ(ok, 1);
    return out;
}

// HMAC hashes a key longer than its block first and fills a shorter one with zeros. So 63, 64 and
// 65 bytes take both ways, and the single NUL must derive the same bytes as the empty password.
const std::string kPasswords[] = {"",
                                  "password",
                                  "Passw\xc3\xb6rt \xe5\xaf\x86\xe7\xa0\x81",
                                  std::string(1, '\0'),
                                  bytes_of(63, 1),
                                  bytes_of(64, 2),
                                  bytes_of(65, 3),
                                  bytes_of(200, 4)};
// The 130-byte salt spans more than two hash blocks, even before the 4-byte index that PBKDF2
// appends to it.
const std::string kSalts[] = {"", "salt", bytes_of(20, 5), bytes_of(55, 6), bytes_of(56, 7), bytes_of(130, 8)};

class Pbkdf2 : public ::testing::TestWithParam<std::tuple<Hash, int, std::size_t>> {};

TEST_P(Pbkdf2, MatchesPkcs5Pbkdf2Hmac) {
    // Each combination runs all 48 pairs of password and salt.
    const auto [hash, rounds, length] = GetParam();
    for (const auto& password : kPasswords) {
        for (const auto& salt : kSalts) {
            const qm::ossl::Secret got =
                qm::backup::pbkdf2_hmac(hash, password, salt, static_cast<std::uint64_t>(rounds), length);
            EXPECT_EQ(got.bytes(), openssl_pbkdf2(hash, password, salt, rounds, length))
                << "password of " << password.size() << " bytes, salt of " << salt.size();
        }
    }
}

// 20 and 32 bytes are one digest of SHA-1 and SHA-256, and 33 goes one byte into a second SHA-256
// digest. 100 is exactly five SHA-1 digests, but three of SHA-256 and 4 bytes of a fourth.
INSTANTIATE_TEST_SUITE_P(Tables, Pbkdf2,
                         ::testing::Combine(::testing::Values(Hash::Sha1, Hash::Sha256),
                                            ::testing::Values(1, 2, 3, 4099),
                                            ::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{20},
                                                              std::size_t{32}, std::size_t{33}, std::size_t{100})));

TEST(Pbkdf2Rounds, ManyRoundsMatch) {
    // 32 bytes need two SHA-1 digests, the second cut to 12 bytes, but just one of SHA-256.
    for (const Hash hash : {Hash::Sha1, Hash::Sha256})
        EXPECT_EQ(qm::backup::pbkdf2_hmac(hash, "pass", bytes_of(20, 9), 200000, 32).bytes(),
                  openssl_pbkdf2(hash, "pass", bytes_of(20, 9), 200000, 32));
}

// Rounds are run in slices between two looks at the clock: counts around a slice's edges.
TEST(Pbkdf2Rounds, AskingWhetherToGoOnChangesNothing) {
    for (const Hash hash : {Hash::Sha1, Hash::Sha256})
        for (const int rounds : {8192, 8193, 8194, 3 * 8192 + 5})
            EXPECT_EQ(qm::backup::pbkdf2_hmac(hash, "pass", "salt", static_cast<std::uint64_t>(rounds), 33,
                                              [] { return true; })
                          .bytes(),
                      openssl_pbkdf2(hash, "pass", "salt", rounds, 33))
                << rounds << " rounds";
}

// Far more rounds than the test waits for: the derivation must ask every tenth of a second or
// so and end at the first "no".
TEST(Pbkdf2Rounds, StopsWhenTheAnswerIsNo) {
    using Clock = std::chrono::steady_clock;
    for (const Hash hash : {Hash::Sha1, Hash::Sha256}) {
        int asked = 0;
        const auto start = Clock::now();
        EXPECT_THROW(qm::backup::pbkdf2_hmac(hash, "pass", "salt", 50'000'000, 32, [&] { return ++asked < 3; }),
                     qm::backup::Stopped);
        const std::chrono::duration<double> took = Clock::now() - start;
        EXPECT_EQ(asked, 3);
        EXPECT_GE(took.count(), 0.3);
        EXPECT_LT(took.count(), 5.0);
    }
}

TEST(Pbkdf2Rounds, ZeroRoundsAreRefused) {
    // Zero rounds must throw, not return bytes that no HMAC ever produced.
    EXPECT_THROW(qm::backup::pbkdf2_hmac(Hash::Sha256, "p", "salt", 0, 32), std::invalid_argument);
}

}  // namespace
