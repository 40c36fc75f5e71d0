#pragma once
// The Windows calls of the host's driver install: who signed an installer, the installer held
// locked while it runs, and one of Windows' own programs run as administrator.
//
// Texts are UTF-16 (std::wstring on Windows); handles are their pointer values, 0 for null.
// Every call goes through a table of Windows entry points, the system's own unless a test
// passes another. Failed Windows calls throw WindowsError with the code the call left.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/errors.hpp"

namespace qm::win32 {

struct EntryPoints;
const EntryPoints& system_entry_points();

using Handle = std::uintptr_t;

// ERROR_CANCELLED: the user declined the elevation prompt.
inline constexpr unsigned long kErrorCancelled = 1223;

struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("The elevation was declined.") {}
};

// The program outlived its time-out; `message` names it: "<file name> took too long."
struct TimedOut : std::runtime_error {
    explicit TimedOut(std::wstring text) : std::runtime_error("The program took too long."), message(std::move(text)) {}
    std::wstring message;
};

// The organisation (O=) in the subject of the signing certificate when WinVerifyTrust accepts
// the file's Authenticode signature; nothing otherwise, an empty organisation included. With
// a `handle`, Windows reads the file through it; the path is passed as well.
std::optional<std::wstring> signer_organization(std::wstring_view path, Handle handle,
                                                const EntryPoints& calls = system_entry_points());

// An existing file opened for reading, shared for reading only: until close_handle nobody can
// write, replace, rename or delete it.
Handle open_locked(std::wstring_view path, const EntryPoints& calls = system_entry_points());

// Never reports a failure to close.
void close_handle(Handle handle, const EntryPoints& calls = system_entry_points());

// `name`, a bare file name, in the Windows system folder. Throws std::invalid_argument for any
// other name, and WindowsError when Windows cannot give the folder in 260 characters.
std::wstring system_program(std::wstring_view name, const EntryPoints& calls = system_entry_points());

// Runs `program` with `parameters` through ShellExecuteExW's "runas" (Windows asks the user
// first) with its window hidden, waits up to `timeout_seconds` and returns its exit code.
// Throws Cancelled when the user declines, TimedOut when the wait ends any other way than
// with the program's end (the program keeps running). The process handle is closed on every
// path.
std::uint32_t run_as_admin(std::wstring_view program, std::wstring_view parameters, double timeout_seconds,
                           const EntryPoints& calls = system_entry_points());

// The wait of a time-out in seconds: whole milliseconds, truncated toward zero. Throws
// std::invalid_argument for a time-out that is negative, not a number or 2^32 ms or more.
unsigned long wait_milliseconds(double timeout_seconds);

}  // namespace qm::win32
