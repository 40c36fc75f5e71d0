#include "core/tls/tls.hpp"

// Before OpenSSL's headers, which may bring in windows.h and with it the older winsock.h.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <system_error>

#include "core/crypto/openssl.hpp"

namespace qm::tls {
namespace {

// ---------------------------------------------------------------------------------------
// The platform's socket wait and error number, in one place.
#ifdef _WIN32
using PollFd = WSAPOLLFD;
int poll_one(PollFd* p, int ms) { return WSAPoll(p, 1, ms); }
int socket_error() { return WSAGetLastError(); }
void clear_socket_error() { WSASetLastError(0); }
constexpr int kInterrupted = WSAEINTR;
#else
using PollFd = pollfd;
int poll_one(PollFd* p, int ms) { return ::poll(p, 1, ms); }
int socket_error() { return errno; }
void clear_socket_error() { errno = 0; }
constexpr int kInterrupted = EINTR;
#endif

using CtxPtr = std::unique_ptr<SSL_CTX, ossl::Free<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, ossl::Free<SSL_free>>;
using ossl::BioPtr;
using ossl::KeyPtr;
using ossl::X509Ptr;

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

Deadline deadline_after(Timeout t) {
    if (!t) return std::nullopt;
    const double seconds = std::fmax(*t, 0.0);
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

[[noreturn]] void fail(const std::string& what, int code = 0) {
    throw TlsError(TlsError::Kind::Tls, what + ": " + ossl::reason(), code);
}

[[noreturn]] void fail_system(const std::string& what, int err) {
    throw TlsError(TlsError::Kind::System, what + ": " + std::system_category().message(err), err);
}

// A password-protected key is refused rather than asked for on the terminal.
int no_password(char*, int, int, void*) { return 0; }

BioPtr memory_bio(std::string_view pem, const char* what) {
    try {
        return ossl::memory_bio(pem, what);
    } catch (const CryptoError& e) {
        throw TlsError(TlsError::Kind::Tls, e.what(), 0);
    }
}

CtxPtr make_context(std::string_view cert_pem, std::string_view key_pem) {
    ERR_clear_error();
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) fail("The TLS context could not be made");
    // The phone's certificate is its own, signed by the pairing's root: nothing to verify it by.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // Before the certificate: lowering the level afterwards lets small or SHA-1 keys fail to load.
    if (SSL_CTX_set_cipher_list(ctx.get(), "ALL:@SECLEVEL=0") != 1) fail("The TLS cipher list was refused");

    const char* cert_what = "The pairing record's HostCertificate could not be loaded";
    BioPtr cert_bio = memory_bio(cert_pem, cert_what);
    X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, no_password, nullptr));
    if (!cert) fail(cert_what);
    const char* key_what = "The pairing record's HostPrivateKey could not be loaded";
    BioPtr key_bio = memory_bio(key_pem, key_what);
    KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_password, nullptr));
    if (!key) fail(key_what);

    if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) fail("The host certificate was refused");
    const char* fit = "The pairing record's HostPrivateKey does not fit its HostCertificate";
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) fail(fit);
    if (SSL_CTX_check_private_key(ctx.get()) != 1) fail(fit);
    return ctx;
}

}  // namespace

struct Client::Impl {
    SslPtr ssl;
    SocketHandle fd;
    bool broken = false;  // after a fatal error OpenSSL must not be asked to say goodbye
    bool ended = false;   // the peer ended the stream

    // Waits until the socket can be read (or written), the deadline passes, or a signal
    // arrives (which `on_signal` handles).
    void wait(bool for_write, const Deadline& deadline, const std::string& what, const OnSignal& on_signal) {
        for (;;) {
            int ms = -1;
            if (deadline) {
                const auto left = *deadline - Clock::now();
                if (left <= Clock::duration::zero()) throw TlsError(TlsError::Kind::Timeout, what + " timed out.", 0);
                const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
                ms = left_ms > INT_MAX ? INT_MAX : static_cast<int>(left_ms);
            }
            PollFd p{};
            p.fd = fd;
            p.events = for_write ? POLLOUT : POLLIN;
            const int rc = poll_one(&p, ms);
            if (rc > 0) return;  // ready, or failed: the next OpenSSL call says which
            if (rc == 0) continue;
            const int err = socket_error();
            if (err != kInterrupted) fail_system(what + " failed", err);
            if (on_signal) on_signal();
        }
    }

    // Runs one OpenSSL call (`step` gives its result, > 0 for success) until it succeeds,
    // waiting on the socket whenever OpenSSL asks to. Returns 0 when the peer ended the stream.
    // With `eof_ends`, a peer that closes the connection without close_notify ends the stream
    // all the same, as the interpreter's own TLS sockets treat it.
    template <class Step>
    int drive(Step step, const std::string& what, const Deadline& deadline, const OnSignal& on_signal,
              bool eof_ends = false) {
        for (;;) {
            ERR_clear_error();
            clear_socket_error();
            const int rc = step();
            if (rc > 0) return rc;
            const int err = SSL_get_error(ssl.get(), rc);
            switch (err) {
                case SSL_ERROR_WANT_READ:
                case SSL_ERROR_WANT_WRITE:
                    // A blocking socket's read or write cut short by a signal lands here too.
                    if (socket_error() == kInterrupted && on_signal) on_signal();
                    wait(err == SSL_ERROR_WANT_WRITE, deadline, what, on_signal);
                    continue;
                case SSL_ERROR_ZERO_RETURN: ended = true; return 0;
                case SSL_ERROR_SYSCALL:
                    broken = true;
                    if (ERR_peek_last_error() == 0) {
                        if (const int sys = socket_error(); sys != 0) fail_system(what + " failed", sys);
                        throw TlsError(TlsError::Kind::Tls, what + " failed: the connection ended", err);
                    }
                    fail(what + " failed", err);
                default:
                    broken = true;
                    if (eof_ends && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                        ERR_clear_error();
                        ended = true;
                        return 0;
                    }
                    fail(what + " failed", err);
            }
        }
    }
};

Client::Client(SocketHandle fd, std::string_view cert_pem, std::string_view key_pem, Timeout timeout,
               const OnSignal& on_signal)
    : impl_(std::make_unique<Impl>()) {
    const Deadline deadline = deadline_after(timeout);
    CtxPtr ctx = make_context(cert_pem, key_pem);
    impl_->fd = fd;
    impl_->ssl.reset(SSL_new(ctx.get()));  // holds its own reference to the context
    if (!impl_->ssl) fail("The TLS session could not be made");
    if (SSL_set_fd(impl_->ssl.get(), static_cast<int>(fd)) != 1) fail("The TLS session could not take the socket");
    // No SSL_set_tlsext_host_name: the phone has no host name, and the hello carries none.
    SSL* ssl = impl_->ssl.get();
    impl_->drive([ssl] { return SSL_connect(ssl); }, "The TLS handshake", deadline, on_signal);
    if (impl_->ended) throw TlsError(TlsError::Kind::Tls, "The TLS handshake failed: the phone ended the stream", 0);
}

Client::~Client() = default;

std::size_t Client::read(char* out, std::size_t n, Timeout timeout, const OnSignal& on_signal) {
    if (n == 0 || impl_->ended) return 0;
    SSL* ssl = impl_->ssl.get();
    std::size_t got = 0;
    impl_->drive([&] { return SSL_read_ex(ssl, out, n, &got); }, "Reading from the TLS stream", deadline_after(timeout),
                 on_signal, /*eof_ends=*/true);
    return impl_->ended ? 0 : got;
}

void Client::write_all(const char* data, std::size_t n, Timeout timeout, const OnSignal& on_signal) {
    if (n == 0) return;
    SSL* ssl = impl_->ssl.get();
    std::size_t written = 0;
    // Without partial writes, SSL_write_ex finishes the whole buffer or asks to be called again
    // with the same one.
    impl_->drive([&] { return SSL_write_ex(ssl, data, n, &written); }, "Writing to the TLS stream",
                 deadline_after(timeout), on_signal);
    if (impl_->ended)
        throw TlsError(TlsError::Kind::Tls, "Writing to the TLS stream failed: the peer ended the stream", 0);
}

void Client::close_notify() noexcept {
    if (impl_->broken) return;
    PollFd p{};
    p.fd = impl_->fd;
    p.events = POLLOUT;
    if (poll_one(&p, 0) == 1 && (p.revents & POLLOUT)) {
        ERR_clear_error();
        SSL_shutdown(impl_->ssl.get());
    }
    ERR_clear_error();
}

SocketHandle Client::fd() const { return impl_->fd; }

}  // namespace qm::tls
