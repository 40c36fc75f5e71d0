/*
 * Copies files along with their metadata, and writes new ones through a sibling that a rename puts
 * in place. Both rest on a few per-platform calls with matching signatures, so the code after the
 * #endif needs no platform branches. A PartFile owns one descriptor from construction until it is
 * closed, with -1 standing for none; writes must come before commit() or discard().
 */
#include "core/common/files.hpp"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace qm::files {

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p, std::error_code ec) {
    throw fs::filesystem_error(what, p, ec);
}

// For calls of the C runtime, which report through errno on Windows too; Win32 calls report
// through GetLastError and the system category instead.
[[noreturn]] void fail_errno(const char* what, const fs::path& p) {
    fail(what, p, std::error_code(errno, std::generic_category()));
}

// The platform's calls, in one place. Access and modification times: the standard library
// sets only the latter.
#ifdef _WIN32
struct FileTimes {
    FILETIME accessed, modified;
};

HANDLE open_for_attributes(const fs::path& p, DWORD access) {
    HANDLE h = CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        fail("cannot open", p, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    return h;
}

FileTimes times_of(const fs::path& p) {
    HANDLE h = open_for_attributes(p, FILE_READ_ATTRIBUTES);
    FileTimes t{};
    const BOOL ok = GetFileTime(h, nullptr, &t.accessed, &t.modified);
    // Taken before CloseHandle, which may overwrite the thread's last error.
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) fail("cannot read the times of", p, std::error_code(static_cast<int>(err), std::system_category()));
    return t;
}

void set_times(const fs::path& p, const FileTimes& t) {
    HANDLE h = open_for_attributes(p, FILE_WRITE_ATTRIBUTES);
    const BOOL ok = SetFileTime(h, nullptr, &t.accessed, &t.modified);
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) fail("cannot set the times of", p, std::error_code(static_cast<int>(err), std::system_category()));
}

int open_part(const fs::path& p, unsigned mode) {
    // Windows knows only a read-only bit: anything writable by the owner is plain.
    const int pmode = (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
    // Binary mode keeps the runtime from turning each LF into CR LF.
    return _wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, pmode);
}
long write_some(int fd, const char* data, std::size_t n) {
    // _write returns an int, so a request is capped at 1 GiB to keep the count positive;
    // PartFile::write loops over the rest, and 3 GiB takes at least three calls.
    return _write(fd, data, static_cast<unsigned>(n > 0x40000000u ? 0x40000000u : n));
}
int sync_file(int fd) { return _commit(fd); }
int close_fd(int fd) { return _close(fd); }
#else
struct FileTimes {
    timespec accessed, modified;
};

FileTimes times_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) fail_errno("cannot read the times of", p);
#ifdef __APPLE__
    return {st.st_atimespec, st.st_mtimespec};
#else
    return {st.st_atim, st.st_mtim};
#endif
}

void set_times(const fs::path& p, const FileTimes& t) {
    // utimensat expects the access time first.
    const timespec both[2] = {t.accessed, t.modified};
    if (::utimensat(AT_FDCWD, p.c_str(), both, 0) != 0) fail_errno("cannot set the times of", p);
}

int open_part(const fs::path& p, unsigned mode) {
    return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
}
long write_some(int fd, const char* data, std::size_t n) { return static_cast<long>(::write(fd, data, n)); }
int sync_file(int fd) { return ::fsync(fd); }
int close_fd(int fd) { return ::close(fd); }
#endif

}  // namespace

void copy_with_metadata(const fs::path& from, const fs::path& to) {
    // Reading the source may move its access time, so this comes before the copy.
    const FileTimes times = times_of(from);
    const fs::perms perms = fs::status(from).permissions();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // Writing the contents changes the modification time, so the times go on afterwards.
    set_times(to, times);
    fs::permissions(to, perms);
}

fs::path part_path(const fs::path& target) {
    fs::path out = target;
    // Appends to the name without a separator, keeping the extension: "a/b.txt" becomes
    // "a/b.txt.part", in the same folder as the target.
    out += ".part";
    return out;
}

// part_ is built from the member, as the parameter has been moved from; this relies on target_
// being declared first.
PartFile::PartFile(fs::path target, unsigned mode) : target_(std::move(target)), part_(part_path(target_)) {
    fd_ = open_part(part_, mode);
    if (fd_ < 0) fail_errno("cannot create", part_);
}

PartFile::~PartFile() {
    if (fd_ >= 0) close_fd(fd_);
}

void PartFile::write(const char* data, std::size_t n) {
    // A write may take fewer bytes than asked: if 4 of 10 go out, the next round sends the
    // remaining 6.
    while (n > 0) {
        const long wrote = write_some(fd_, data, n);
        if (wrote < 0) {
            // A signal arrived before any byte was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            fail_errno("cannot write", part_);
        }
        data += wrote;
        n -= static_cast<std::size_t>(wrote);
    }
}

void PartFile::close_file() {
    const int fd = fd_;
    // Cleared before closing, so that if the close fails and throws, the destructor won't close
    // the same number twice.
    fd_ = -1;
    if (close_fd(fd) != 0) fail_errno("cannot close", part_);
}

void PartFile::commit(bool flush_to_disk) {
    // Flushing needs the open descriptor, and the rename waits until it is closed. A failure in
    // either step throws before the target is touched, leaving the ".part" file behind.
    if (flush_to_disk && sync_file(fd_) != 0) fail_errno("cannot flush", part_);
    close_file();
    fs::rename(part_, target_);
}

void PartFile::discard() noexcept {
    if (fd_ >= 0) {
        close_fd(fd_);
        fd_ = -1;
    }
    // The overload taking an error code reports failure there instead of throwing, as noexcept
    // requires.
    std::error_code ignored;
    fs::remove(part_, ignored);
}

}  // namespace qm::files
