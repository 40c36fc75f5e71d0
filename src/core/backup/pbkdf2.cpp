// OpenSSL's generic HMAC spends most of a PBKDF2 round in its EVP layers. With the HMAC inner
// and outer states computed once per password, each round is exactly two compressions of a
// block laid out in advance, on OpenSSL's own SHA block functions. Those are deprecated in
// OpenSSL 3 but still exported; a build without them runs OpenSSL's HMAC a round at a time.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/backup/pbkdf2.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace qm::backup {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds between two looks at the clock: a millisecond or so of work, so that reading the clock
// costs nothing beside them and `go_on` is asked within a few milliseconds of its time.
constexpr std::uint64_t kSlice = 1 << 13;
constexpr auto kAskEvery = std::chrono::milliseconds(100);

// Asks `go_on`, when there is one, each time another kAskEvery of work has passed.
class Pacer {
public:
    explicit Pacer(const GoOn& go_on) : go_on_(go_on), due_(Clock::now() + kAskEvery) {}

    // How many of the `left` rounds to run before the next check: all of them when nobody asks.
    std::uint64_t slice(std::uint64_t left) const { return go_on_ ? std::min(left, kSlice) : left; }

    void check() {
        if (!go_on_ || Clock::now() < due_) return;
        if (!go_on_()) throw Stopped();
        due_ = Clock::now() + kAskEvery;
    }

private:
    const GoOn& go_on_;
    Clock::time_point due_;
};

void put_be32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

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

// Everything that holds key material, in one place so that one cleanse covers it, also when
// the derivation is stopped.
template <class H>
struct State {
    static constexpr std::size_t kDigest = H::kWords * 4;
    typename H::Ctx inner, outer, work;
    std::uint32_t inner_words[H::kWords], outer_words[H::kWords], words[H::kWords], sum[H::kWords];
    unsigned char pad[kBlock], block[kBlock], digest[kDigest];
    ~State() { OPENSSL_cleanse(this, sizeof *this); }
};

template <class H>
void derive(std::string_view password, std::string_view salt, std::uint64_t rounds, unsigned char* out,
            std::size_t length, Pacer& pacer) {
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

        for (std::uint64_t round = 1; round < rounds;) {
            const std::uint64_t n = pacer.slice(rounds - round);
            for (std::uint64_t i = 0; i < n; ++i) {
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
            round += n;
            pacer.check();
        }
        const std::size_t take = length < kDigest ? length : kDigest;
        for (std::size_t w = 0; w < H::kWords; ++w) put_be32(s.digest + 4 * w, s.sum[w]);
        for (std::size_t i = 0; i < take; ++i) out[i] = s.digest[i];
        out += take;
        length -= take;
    }
}

#else

using MacPtr = std::unique_ptr<EVP_MAC, ossl::Free<EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, ossl::Free<EVP_MAC_CTX_free>>;

// The running block of one output digest, wiped however the derivation ends.
struct Blocks {
    unsigned char u[EVP_MAX_MD_SIZE], sum[EVP_MAX_MD_SIZE];
    ~Blocks() { OPENSSL_cleanse(this, sizeof *this); }
};

// PKCS5_PBKDF2_HMAC runs all its rounds in one call, which nothing can stop, so its rounds are
// made here one HMAC at a time, on a context keyed once: an init without a key starts again
// with the key it has.
void derive(Hash hash, std::string_view password, std::string_view salt, std::uint64_t rounds, unsigned char* out,
            std::size_t length, Pacer& pacer) {
    const MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) ossl::fail("PBKDF2");
    const MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) ossl::fail("PBKDF2");
    char digest_name[8];
    std::strcpy(digest_name, hash == Hash::Sha1 ? "SHA1" : "SHA256");
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    // A null key would mean "the key set before", which an empty password must not.
    static const unsigned char kEmpty = 0;
    const auto* key = password.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(password.data());
    if (EVP_MAC_init(ctx.get(), key, password.size(), params) != 1) ossl::fail("PBKDF2");
    const std::size_t digest = EVP_MAC_CTX_get_mac_size(ctx.get());

    Blocks b{};
    auto mac_into = [&](const unsigned char* data, std::size_t size, const unsigned char* more, std::size_t more_size) {
        std::size_t written = 0;
        if (EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx.get(), data, size) != 1 ||
            (more_size && EVP_MAC_update(ctx.get(), more, more_size) != 1) ||
            EVP_MAC_final(ctx.get(), b.u, &written, sizeof b.u) != 1 || written != digest)
            ossl::fail("PBKDF2");
    };
    for (std::uint32_t index = 1; length > 0; ++index) {
        unsigned char counter[4];
        put_be32(counter, index);
        mac_into(reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), counter, sizeof counter);
        std::memcpy(b.sum, b.u, digest);
        for (std::uint64_t round = 1; round < rounds;) {
            const std::uint64_t n = pacer.slice(rounds - round);
            for (std::uint64_t i = 0; i < n; ++i) {
                mac_into(b.u, digest, nullptr, 0);
                for (std::size_t j = 0; j < digest; ++j) b.sum[j] ^= b.u[j];
            }
            round += n;
            pacer.check();
        }
        const std::size_t take = std::min(length, digest);
        std::memcpy(out, b.sum, take);
        out += take;
        length -= take;
    }
}

#endif

}  // namespace

ossl::Secret pbkdf2_hmac(Hash hash, std::string_view password, std::string_view salt, std::uint64_t rounds,
                         std::size_t length, const GoOn& go_on) {
    if (rounds == 0) throw std::invalid_argument("PBKDF2 needs at least one round");
    ossl::Secret out(std::string(length, '\0'));
    auto* dest = reinterpret_cast<unsigned char*>(out.bytes().data());
    Pacer pacer(go_on);
#ifndef OPENSSL_NO_DEPRECATED_3_0
    if (hash == Hash::Sha1) derive<Sha1>(password, salt, rounds, dest, length, pacer);
    else derive<Sha256>(password, salt, rounds, dest, length, pacer);
#else
    derive(hash, password, salt, rounds, dest, length, pacer);
#endif
    return out;
}

}  // namespace qm::backup
