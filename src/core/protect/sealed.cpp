/*
 * Encrypts and authenticates byte strings with AES-256-GCM under a key kept in a file that is
 * created on first use. `user_key` yields the key, which `seal` and `open` then take. Sealed bytes
 * are a version byte, a nonce, the ciphertext and a tag, in that order, and both functions compute
 * their offsets from the same constants.
 */
#include "core/protect/sealed.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include "core/common/bytes.hpp"
#include "core/common/errors.hpp"

namespace fs = std::filesystem;

namespace qm::protect {

namespace {

// `open` refuses any other first byte, so a changed layout needs a new number here.
constexpr unsigned char kVersion = 1;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Ciphertext is as long as its data, so 100 bytes seal to 129: the nonce starts at 1, the
// ciphertext at 13 and the tag at 113.
constexpr std::size_t kOverhead = 1 + kNonceBytes + kTagBytes;

// Takes the reason from errno, so it must be called before another call can overwrite it.
[[noreturn]] void fail_errno(const char* what, const fs::path& p) {
    throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

// Owns one descriptor and closes it on every way out, exceptions included. A negative number, from
// a failed open, is left alone; copying is barred because two owners would close the same number
// twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads at most kKeyBytes + 1 bytes, enough to tell a key file of the wrong size.
ossl::Secret read_key(const fs::path& key_file) {
    Fd fd(::open(key_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail_errno("cannot open", key_file);
    ossl::Secret key(std::string(kKeyBytes + 1, '\0'));
    std::size_t got = 0;
    // A read may return fewer bytes than asked for or be interrupted by a signal, so only a count
    // of zero is taken as the end of the file.
    while (got < key.size()) {
        const ssize_t n = ::read(fd.get(), key.bytes().data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_errno("cannot read", key_file);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != kKeyBytes) throw CryptoError("The data-protection key file " + key_file.string() + " is damaged.");
    key.bytes().resize(kKeyBytes);
    return key;
}

// Continues after partial writes, then flushes, so the contents reach the disk before `create_key`
// gives the file its final name.
void write_all(int fd, const ossl::Secret& key, const fs::path& p) {
    std::size_t done = 0;
    while (done < key.size()) {
        const ssize_t n = ::write(fd, key.data() + done, key.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_errno("cannot write", p);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail_errno("cannot flush", p);
}

// The key is written in full under a temporary name and then linked to the real one, so a reader
// never opens a half-written key file. The temporary file sits in the same directory because a
// hard link cannot cross file systems.
void create_key(const fs::path& key_file) {
    ossl::Secret key(std::string(kKeyBytes, '\0'));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.bytes().data()), static_cast<int>(kKeyBytes)) != 1)
        ossl::fail("cannot make a data-protection key");
    std::string pattern = key_file.string() + ".XXXXXX";
    // mkstemp creates the file with mode 0600 and a name nobody else holds.
    Fd fd(::mkstemp(pattern.data()));
    if (fd.get() < 0) fail_errno("cannot create", pattern);
    // Taken only now, since mkstemp has replaced the X characters in `pattern` with the name it
    // chose.
    const fs::path temporary = pattern;
    // The temporary name is removed on failure and success alike; after a successful link the key
    // stays reachable through `key_file`.
    try {
        write_all(fd.get(), key, temporary);
        // link() never replaces: the loser of a race keeps the winner's key.
        if (::link(temporary.c_str(), key_file.c_str()) != 0 && errno != EEXIST) fail_errno("cannot create", key_file);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    ::unlink(temporary.c_str());
}

using Crypt = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// OpenSSL takes lengths as int. Leaving out the overhead as well keeps the whole sealed size
// within that range.
int length_of(std::size_t n) {
    if (n > static_cast<std::size_t>(INT_MAX) - kOverhead) throw CryptoError("The data to protect is too large.");
    return static_cast<int>(n);
}

}  // namespace

// Reads the key back from the file even after creating it, so that two processes starting at once
// both end up with the key whose link succeeded.
ossl::Secret user_key(const fs::path& key_file) {
    fs::create_directories(key_file.parent_path());
    if (!fs::exists(key_file)) create_key(key_file);
    return read_key(key_file);
}

std::string seal(const ossl::Secret& key, std::string_view data) {
    std::string out(kOverhead + data.size(), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    p[0] = kVersion;
    // Each call draws a new nonce, because repeating one under the same key breaks GCM's secrecy
    // and its authentication. Sealing equal data twice therefore gives different bytes.
    if (RAND_bytes(p + 1, static_cast<int>(kNonceBytes)) != 1) ossl::fail("cannot make a nonce");
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // The order matters: the tag exists only after the final step. No nonce length is set, as 12
    // bytes is OpenSSL's default for GCM.
    if (!ctx || !EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), p + 1) ||
        !EVP_EncryptUpdate(ctx.get(), p + 1 + kNonceBytes, &n, bytes::u8(data), length_of(data.size())) ||
        !EVP_EncryptFinal_ex(ctx.get(), p + 1 + kNonceBytes + n, &n) ||
        !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), p + out.size() - kTagBytes))
        ossl::fail("cannot protect the data");
    return out;
}

std::string open(const ossl::Secret& key, std::string_view sealed) {
    // The size is checked first, so that reading the first byte is valid and the subtraction below
    // cannot wrap. Exactly 29 bytes is accepted and stands for empty data.
    if (sealed.size() < kOverhead || static_cast<unsigned char>(sealed[0]) != kVersion)
        throw CryptoError("The protected bytes are not in the form this computer writes.");
    const auto* p = bytes::u8(sealed);
    const std::size_t body = sealed.size() - kOverhead;
    std::string out(body, '\0');
    // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
    unsigned char tag[kTagBytes];
    std::copy(p + sealed.size() - kTagBytes, p + sealed.size(), tag);
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || !EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), p + 1) ||
        !EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, p + 1 + kNonceBytes,
                           length_of(body)) ||
        !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag))
        ossl::fail("cannot unprotect the data");
    int tail = 0;
    // The tag is compared here; until this succeeds, `out` holds unverified plaintext, which must
    // not be returned. A mismatch gets its own message, and OpenSSL's error queue is cleared so
    // that a later failure does not report this one.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
        ERR_clear_error();
        throw CryptoError("The protected bytes were changed, or protected by another key.");
    }
    return out;
}

}  // namespace qm::protect
