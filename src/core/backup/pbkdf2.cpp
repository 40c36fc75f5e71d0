// OpenSSL's generic HMAC spends most of a PBKDF2 round in its EVP layers. With the HMAC inner
// and outer states computed once per password, each round is exactly two compressions of a
// block laid out in advance, on OpenSSL's own SHA block functions. Those are deprecated in
// OpenSSL 3 but still exported; a build without them falls back to PKCS5_PBKDF2_HMAC.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/backup/pbkdf2.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/common/errors.hpp"

namespace qm::backup {
namespace {

#ifndef OPENSSL_NO_DEPRECATED_3_0

struct Sha1 {
    using Ctx = SHA_CTX;
    static constexpr std::size_t kWords = 5;
    static void init(Ctx* c) { SHA1_Init(c); }
    static void update(Ctx* c, const void* p, std::size_t n) { SHA1_Update(c, p, n); }
    static void final(unsigned char* md, Ctx* c) { SHA1_Final(md, c); }
    static void transform(Ctx* c, const unsigned char* block) { SHA1_Transform(c, block); }
    static void load(const Ctx& c, std::uint32_t* w) {
        w[0] = c.h0, w[1] = c.h1, w[2] = c.h2, w[3] = c.h3, w[4] = c.h4;
    }
    static void store(Ctx& c, const std::uint32_t* w) {
        c.h0 = w[0], c.h1 = w[1], c.h2 = w[2], c.h3 = w[3], c.h4 = w[4];
    }
};

struct Sha256 {
    using Ctx = SHA256_CTX;
    static constexpr std::size_t kWords = 8;
    static void init(Ctx* c) { SHA256_Init(c); }
    static void update(Ctx* c, const void* p, std::size_t n) { SHA256_Update(c, p, n); }
    static void final(unsigned char* md, Ctx* c) { SHA256_Final(md, c); }
    static void transform(Ctx* c, const unsigned char* block) { SHA256_Transform(c, block); }
    static void load(const Ctx& c, std::uint32_t* w) { std::memcpy(w, c.h, sizeof c.h); }
    static void store(Ctx& c, const std::uint32_t* w) { std::memcpy(c.h, w, sizeof c.h); }
};

constexpr std::size_t kBlock = 64;

// A word whose bytes in memory are `v` in big-endian order (GCC and Clang, the project's compilers).
std::uint32_t big_endian(std::uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return v;
#else
    return __builtin_bswap32(v);
#endif
}

// Digest words into the block in one copy: byte-wise stores would make the block function's
// wide loads wait for them.
template <std::size_t N>
void put_words(unsigned char* out, const std::uint32_t* words) {
    std::uint32_t be[N];
    for (std::size_t i = 0; i < N; ++i) be[i] = big_endian(words[i]);
    std::memcpy(out, be, sizeof be);
}

void put_be32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Everything that holds key material, in one place so that one cleanse covers it.
template <class H>
struct State {
    static constexpr std::size_t kDigest = H::kWords * 4;
    typename H::Ctx inner, outer, work;
    std::uint32_t inner_words[H::kWords], outer_words[H::kWords], words[H::kWords], sum[H::kWords];
    unsigned char pad[kBlock], block[kBlock], digest[kDigest];
};

template <class H>
void derive(std::string_view password, std::string_view salt, std::uint64_t rounds, unsigned char* out,
            std::size_t length) {
    using S = State<H>;
    constexpr std::size_t kDigest = S::kDigest;
    S s{};

    // HMAC's key: the password, or its hash when longer than a block, padded with zeros.
    if (password.size() > kBlock) {
        H::init(&s.work);
        H::update(&s.work, password.data(), password.size());
        H::final(s.pad, &s.work);
    } else {
        password.copy(reinterpret_cast<char*>(s.pad), password.size());
    }
    for (auto& b : s.pad) b ^= 0x36;
    H::init(&s.inner);
    H::update(&s.inner, s.pad, kBlock);
    for (auto& b : s.pad) b ^= 0x36 ^ 0x5c;
    H::init(&s.outer);
    H::update(&s.outer, s.pad, kBlock);
    H::load(s.inner, s.inner_words);
    H::load(s.outer, s.outer_words);

    // Every later round hashes one digest after the 64-byte pad, inner and outer alike: one
    // block of the digest, 0x80, zeros and the message length in bits.
    s.block[kDigest] = 0x80;
    const std::uint64_t bits = (kBlock + kDigest) * 8;
    for (std::size_t i = 0; i < 8; ++i) s.block[kBlock - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));

    for (std::uint32_t index = 1; length > 0; ++index) {
        unsigned char counter[4];
        put_be32(counter, index);
        s.work = s.inner;
        H::update(&s.work, salt.data(), salt.size());
        H::update(&s.work, counter, sizeof counter);
        H::final(s.digest, &s.work);
        s.work = s.outer;
        H::update(&s.work, s.digest, kDigest);
        H::final(s.block, &s.work);
        for (std::size_t w = 0; w < H::kWords; ++w)
            s.sum[w] = std::uint32_t{s.block[4 * w]} << 24 | std::uint32_t{s.block[4 * w + 1]} << 16 |
                       std::uint32_t{s.block[4 * w + 2]} << 8 | s.block[4 * w + 3];

        for (std::uint64_t round = 1; round < rounds; ++round) {
            H::store(s.work, s.inner_words);
            H::transform(&s.work, s.block);
            H::load(s.work, s.words);
            put_words<H::kWords>(s.block, s.words);
            H::store(s.work, s.outer_words);
            H::transform(&s.work, s.block);
            H::load(s.work, s.words);
            put_words<H::kWords>(s.block, s.words);
            for (std::size_t w = 0; w < H::kWords; ++w) s.sum[w] ^= s.words[w];
        }
        const std::size_t take = length < kDigest ? length : kDigest;
        for (std::size_t w = 0; w < H::kWords; ++w) put_be32(s.digest + 4 * w, s.sum[w]);
        for (std::size_t i = 0; i < take; ++i) out[i] = s.digest[i];
        out += take;
        length -= take;
    }
    OPENSSL_cleanse(&s, sizeof s);
}

#else

const EVP_MD* digest_of(Hash hash) { return hash == Hash::Sha1 ? EVP_sha1() : EVP_sha256(); }

#endif

}  // namespace

ossl::Secret pbkdf2_hmac(Hash hash, std::string_view password, std::string_view salt, std::uint64_t rounds,
                         std::size_t length) {
    if (rounds == 0) throw std::invalid_argument("PBKDF2 needs at least one round");
    ossl::Secret out(std::string(length, '\0'));
    auto* dest = reinterpret_cast<unsigned char*>(out.bytes().data());
#ifndef OPENSSL_NO_DEPRECATED_3_0
    if (hash == Hash::Sha1) derive<Sha1>(password, salt, rounds, dest, length);
    else derive<Sha256>(password, salt, rounds, dest, length);
#else
    if (password.size() > INT_MAX || salt.size() > INT_MAX || rounds > INT_MAX || length > INT_MAX)
        throw CryptoError("PBKDF2: an input is too large for OpenSSL");
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          static_cast<int>(rounds), digest_of(hash), static_cast<int>(length), dest) != 1)
        ossl::fail("PBKDF2");
#endif
    return out;
}

}  // namespace qm::backup
