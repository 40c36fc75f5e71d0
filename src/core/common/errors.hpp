#pragma once
// The core's own error kinds that every module's binding maps, in one place
// (bindings/common/errors.cpp), onto the Python exception their interface names; besides them
// the core throws the standard library's own exceptions (std::invalid_argument and the like for
// bad arguments, std::filesystem::filesystem_error for the file system). A kind that one
// binding alone catches and answers in its own way stays beside the code that throws it:
// backup::MissingKey (core/backup/file_record.hpp), backup::Stopped (core/backup/pbkdf2.hpp),
// win32::Cancelled and win32::TimedOut (core/win32/hostcalls.hpp).
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qm {

// Bytes that are not a valid property list, or one past the bounds for outside input.
struct PlistError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A value that cannot be put into a property list (a text holding a NUL, an integer
// outside 64 bits, a date beyond what the format stores).
struct PlistValueError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A peer that answered with bytes which break its own protocol.
struct ProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A fixed-size field of a peer's reply that is shorter than its type: the interpreter's
// struct.error, which callers of the file service rely on.
struct ShortField : std::runtime_error {
    ShortField() : std::runtime_error("unpack requires a buffer of 8 bytes") {}
};

// OpenSSL refused a cryptographic step; the text carries its reason. Never carries key
// material.
struct CryptoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure of a TLS stream.
struct TlsError : std::runtime_error {
    enum class Kind {
        Tls,      // OpenSSL refused: the text carries its reason; `code` is SSL_get_error's value
        Timeout,  // the deadline passed while waiting for the socket
        System,   // the socket itself failed; `code` is the system's error number
    };
    TlsError(Kind k, const std::string& text, int c) : std::runtime_error(text), kind(k), code(c) {}
    Kind kind;
    int code;
};

// The ASTC decoder refused a picture or could not be set up.
struct AstcError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// SQLite refused: `code` is its extended result code, the text its message. `opening` tells
// a database that could not be opened from one that failed while it was read. Not in the
// shared map: the backup binding, its one user, makes it the interpreter's sqlite3 error,
// wrapped in a BackupError when the reading failed.
struct SqliteError : std::runtime_error {
    SqliteError(int c, const std::string& text, bool at_open) : std::runtime_error(text), code(c), opening(at_open) {}
    int code;
    bool opening;
};

// Two folders that must differ are one (a working copy would be the raw one).
struct SameFolderError : std::runtime_error {
    SameFolderError(std::filesystem::path a, std::filesystem::path b)
        : std::runtime_error("the folder of raw copies and the working folder are the same"),
          raw_dir(std::move(a)),
          work_dir(std::move(b)) {}
    std::filesystem::path raw_dir, work_dir;
};

// A Windows call that failed. `code` is the thread's last-error value taken right after the
// call; what() is the system's own text for that code, as the interpreter words it.
struct WindowsError : std::runtime_error {
    WindowsError(unsigned long error_code, const std::string& message)
        : std::runtime_error(message), code(error_code) {}
    unsigned long code;
};

}  // namespace qm
