#include "core/common/files.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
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

[[noreturn]] void fail_errno(const char* what, const fs::path& p) {
    fail(what, p, std::error_code(errno, std::generic_category()));
}

[[noreturn]] void fail_errc(const char* what, const fs::path& p, std::errc e) {
    fail(what, p, std::make_error_code(e));
}

// The most one system call is asked to read: both platforms take up to a gigabyte at once.
constexpr std::size_t kLargestRead = std::size_t{1} << 30;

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

// libstdc++'s copy_file fails here with "File exists" over any existing file: it tells files
// apart by inode number, which Windows' stat leaves at 0.
void copy_contents(const fs::path& from, const fs::path& to) {
    if (!CopyFileW(from.c_str(), to.c_str(), FALSE))
        throw fs::filesystem_error("cannot copy", from, to,
                                   std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

[[noreturn]] void fail_windows(const char* what, const fs::path& p, DWORD code) {
    fail(what, p, std::error_code(static_cast<int>(code), std::system_category()));
}

HANDLE open_for_reading(const fs::path& p, DWORD flags) {
    return CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

// What a handle opened as the name itself stands for. Only symbolic links and junctions are
// links: other reparse points (a cloud placeholder, a deduplicated file) are files that Windows
// reads through their filter.
enum class Reparse { None, Link, Other };
Reparse reparse_of(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
        !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return Reparse::None;
    return tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT ? Reparse::Link
                                                                                                    : Reparse::Other;
}

std::intptr_t open_regular(const fs::path& p, bool refuse_links, std::uint64_t& size) {
    HANDLE h = open_for_reading(p, refuse_links ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    if (h != INVALID_HANDLE_VALUE && refuse_links) {
        const Reparse reparse = reparse_of(h);
        if (reparse == Reparse::Link) {
            CloseHandle(h);
            fail_errc("a link", p, std::errc::too_many_symbolic_link_levels);
        }
        if (reparse == Reparse::Other) {  // opened as itself: open the file it stands for
            CloseHandle(h);
            h = open_for_reading(p, 0);
        }
    }
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        const DWORD attributes = GetFileAttributesW(p.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            fail_errc("cannot read", p, std::errc::is_a_directory);
        fail_windows("cannot open", p, err);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool disk = GetFileType(h) == FILE_TYPE_DISK;
    const BOOL known = disk && GetFileInformationByHandle(h, &info);
    const DWORD err = GetLastError();
    if (!known) {
        CloseHandle(h);
        if (!disk) fail_errc("not a regular file", p, std::errc::invalid_argument);
        fail_windows("cannot read", p, err);
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        CloseHandle(h);
        fail_errc("cannot read", p, std::errc::is_a_directory);
    }
    size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return reinterpret_cast<std::intptr_t>(h);
}
long read_native(std::intptr_t file, char* out, std::size_t n) {
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(file), out, static_cast<DWORD>(n), &got, nullptr)) return -1;
    return static_cast<long>(got);
}
int native_error() { return static_cast<int>(GetLastError()); }
bool interrupted(int) { return false; }  // Windows reads are not cut short by signals
const std::error_category& native_category() { return std::system_category(); }
void close_native(std::intptr_t file) { CloseHandle(reinterpret_cast<HANDLE>(file)); }

// Whatever stands at the name goes: a link is removed itself, never what it points to. A folder
// stays, and the exclusive creation then fails on it.
void remove_entry(const fs::path& p) {
    if (DeleteFileW(p.c_str())) return;
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND && err != ERROR_ACCESS_DENIED)
        fail_windows("cannot replace", p, err);
}

// A descriptor, or -1 with errno set as the C runtime sets it. Created exclusively alone, a new
// file would follow a dangling link put at the name and be made where it points; opened as
// itself, the link is a name that exists already.
int create_new(const fs::path& p, unsigned mode) {
    // Windows knows only a read-only bit: anything writable by the owner is plain.
    const DWORD attributes = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                           attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const std::error_condition cause =
            std::error_code(static_cast<int>(GetLastError()), std::system_category()).default_error_condition();
        errno = cause.category() == std::generic_category() ? cause.value() : EINVAL;
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) CloseHandle(h);
    return fd;
}
long write_some(int fd, const char* data, std::size_t n) {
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

void copy_contents(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

std::intptr_t open_regular(const fs::path& p, bool refuse_links, std::uint64_t& size) {
    // Without O_NONBLOCK the opening of a FIFO would wait for a writer; a regular file ignores it.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (refuse_links ? O_NOFOLLOW : 0));
    if (fd < 0) fail_errno("cannot open", p);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        fail("cannot read", p, std::error_code(err, std::generic_category()));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        fail_errc("not a regular file", p,
                  S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}
long read_native(std::intptr_t file, char* out, std::size_t n) {
    return static_cast<long>(::read(static_cast<int>(file), out, n));
}
int native_error() { return errno; }
bool interrupted(int err) { return err == EINTR; }
const std::error_category& native_category() { return std::generic_category(); }
void close_native(std::intptr_t file) { ::close(static_cast<int>(file)); }

// Whatever stands at the name goes: a link is removed itself, never what it points to. A folder
// stays, and the exclusive creation then fails on it.
void remove_entry(const fs::path& p) {
    if (::unlink(p.c_str()) == 0 || errno == ENOENT || errno == EISDIR || errno == EPERM) return;
    fail_errno("cannot replace", p);
}
int create_new(const fs::path& p, unsigned mode) {
    return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}
long write_some(int fd, const char* data, std::size_t n) { return static_cast<long>(::write(fd, data, n)); }
int sync_file(int fd) { return ::fsync(fd); }
int close_fd(int fd) { return ::close(fd); }
#endif

}  // namespace

void copy_with_metadata(const fs::path& from, const fs::path& to) {
    const FileTimes times = times_of(from);
    const fs::perms perms = fs::status(from).permissions();
    copy_contents(from, to);
    set_times(to, times);
    fs::permissions(to, perms);
}

RegularFile::RegularFile(const fs::path& p, Links links) : path_(p) {
    native_ = open_regular(p, links == Links::Refuse, size_);
    left_ = size_;
}

RegularFile::~RegularFile() { close(); }

void RegularFile::close() noexcept {
    if (native_ != -1) close_native(native_);
    native_ = -1;
}

std::size_t RegularFile::read(char* out, std::size_t n) {
    std::size_t total = 0;
    while (total < n && left_ > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({n - total, left_, kLargestRead}));
        const long got = read_native(native_, out + total, want);
        if (got < 0) {
            const int err = native_error();
            if (interrupted(err)) continue;
            fail("cannot read", path_, std::error_code(err, native_category()));
        }
        if (got == 0) break;  // cut short since it was opened
        total += static_cast<std::size_t>(got);
        left_ -= static_cast<std::uint64_t>(got);
    }
    return total;
}

std::string read_regular(const fs::path& p, std::uint64_t ceiling) {
    RegularFile file(p);
    if (file.size() > ceiling) fail_errc("cannot read", p, std::errc::file_too_large);
    std::string bytes(static_cast<std::size_t>(file.size()), '\0');
    bytes.resize(file.read(bytes.data(), bytes.size()));
    return bytes;
}

fs::path part_path(const fs::path& target) {
    fs::path out = target;
    // Appends to the name without a separator, keeping the extension: "a/b.txt" becomes
    // "a/b.txt.part", in the same folder as the target.
    out += ".part";
    return out;
}

namespace {

// The targets PartFiles of this process are writing. Never destroyed: a thread may still hold
// a turn while the process exits.
struct Turns {
    std::mutex lock;
    std::condition_variable freed;
    std::set<fs::path> busy;
};
Turns& turns() {
    static Turns* const all = new Turns;
    return *all;
}

}  // namespace

PartFile::Turn::Turn(const fs::path& target) {
    std::error_code ec;
    const fs::path whole = fs::absolute(target, ec);
    key_ = (ec ? target : whole).lexically_normal();
    Turns& t = turns();
    std::unique_lock<std::mutex> held(t.lock);
    t.freed.wait(held, [&] { return t.busy.count(key_) == 0; });
    t.busy.insert(key_);
}

PartFile::Turn::~Turn() {
    Turns& t = turns();
    {
        const std::lock_guard<std::mutex> held(t.lock);
        t.busy.erase(key_);
    }
    t.freed.notify_all();
}

PartFile::PartFile(fs::path target, unsigned mode) : target_(std::move(target)), part_(part_path(target_)) {
    turn_.emplace(target_);
    // Someone may put a file back between the removal and the creation: try again, a few times.
    for (int attempt = 1;; ++attempt) {
        remove_entry(part_);
        fd_ = create_new(part_, mode);
        if (fd_ >= 0) return;
        if (errno != EEXIST || attempt == 3) fail_errno("cannot create", part_);
    }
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
    if (flush_to_disk && sync_file(fd_) != 0) fail_errno("cannot flush", part_);
    close_file();
    fs::rename(part_, target_);
    turn_.reset();
}

void PartFile::discard() noexcept {
    if (fd_ >= 0) {
        close_fd(fd_);
        fd_ = -1;
    }
    std::error_code ignored;
    fs::remove(part_, ignored);
    turn_.reset();
}

}  // namespace qm::files
