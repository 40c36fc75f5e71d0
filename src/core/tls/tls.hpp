#pragma once
// The TLS client of the phone's lockdown connection and of its service streams, on OpenSSL,
// over a socket that is already connected. The phone presents a certificate of its own that
// nothing could verify, so none is checked; this computer authenticates with the pairing
// record's host certificate and key, loaded from memory so that no file ever holds them.
//
// The socket stays the caller's: it may be blocking or non-blocking (a socket with a time-out
// is non-blocking at the OS level), and every call waits for it with poll() against a
// deadline instead of spinning.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/errors.hpp"

namespace qm::tls {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;  // SOCKET
#else
using SocketHandle = int;
#endif

// Seconds one call may wait in all; none waits as long as it takes.
using Timeout = std::optional<double>;

// Called when a wait was cut short by a signal, so that the caller's handlers can run; it may
// throw to end the call.
using OnSignal = std::function<void()>;

class Client {
public:
    // Makes the context (TLS client, no version bounds, no certificate or host-name check,
    // cipher list "ALL:@SECLEVEL=0"), loads the PEM certificate and unencrypted key into it,
    // and runs the handshake on `fd` without a server name. Throws TlsError: a certificate or
    // key that is not PEM or a key that does not fit the certificate, before anything is sent.
    Client(SocketHandle fd, std::string_view cert_pem, std::string_view key_pem, Timeout timeout,
           const OnSignal& on_signal);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Up to `n` decrypted bytes into `out`; 0 once the peer ended the stream.
    std::size_t read(char* out, std::size_t n, Timeout timeout, const OnSignal& on_signal);
    void write_all(const char* data, std::size_t n, Timeout timeout, const OnSignal& on_signal);
    // Tells the peer the stream ends (close_notify), only when that cannot block. Never throws.
    void close_notify() noexcept;

    SocketHandle fd() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::tls
