#pragma once
// File helpers several modules need: copies that keep a file's times and permission bits,
// files read only when they are regular files, and files written under a ".part" name and moved
// over their target only once complete, so that a reader never meets half a file. Failures
// throw std::filesystem::filesystem_error carrying the system's error code.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::files {

// Copies `from` over `to` with its contents, access and modification times (taken before the
// read) and permission bits.
void copy_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to);

// A regular file opened for reading, and nothing else: a FIFO, a device, a socket or a folder at
// the name is refused before a byte is read, since reading one may wait for a writer for good or
// never end. Reads end at the size the file had when it was opened, whatever is appended
// meanwhile. With Links::Refuse a symbolic link (on Windows, also a junction) at the name
// itself is refused too. A folder fails with std::errc::is_a_directory, any other kind with
// std::errc::invalid_argument, a refused link with std::errc::too_many_symbolic_link_levels.
class RegularFile {
public:
    enum class Links { Follow, Refuse };

    explicit RegularFile(const std::filesystem::path& p, Links links = Links::Follow);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // The size when it was opened: the most that reads give.
    std::uint64_t size() const { return size_; }
    // Up to `n` bytes into `out`; fewer only at the end, 0 once there.
    std::size_t read(char* out, std::size_t n);
    void close() noexcept;

private:
    std::filesystem::path path_;
    std::intptr_t native_ = -1;  // a descriptor, or a Windows handle
    std::uint64_t size_ = 0, left_ = 0;
};

// The whole content of the regular file `p`, which may hold at most `ceiling` bytes
// (std::errc::file_too_large beyond).
std::string read_regular(const std::filesystem::path& p, std::uint64_t ceiling);

// `target` with ".part" appended to its name.
std::filesystem::path part_path(const std::filesystem::path& target);

// A file being written as `target`.part, a new one of its own: whatever stands at that name (a
// file an earlier failure left, a link planted there) is removed, and the file is created
// exclusively, never through a link, with `mode` from the start, so it is never readable more
// widely than that (the process's umask may narrow it further). commit() moves it over the
// target in one step; discard() removes it. Dropped without either, it is closed and left
// where it is.
//
// Within the process, PartFiles of one target take turns: the constructor waits while another
// one for the same target is neither committed, discarded nor destroyed, so that the target always ends up holding one
// whole file. Make one without holding anything that the owner of another needs to finish (in a binding, the
// interpreter's lock).
class PartFile {
public:
    explicit PartFile(std::filesystem::path target, unsigned mode = 0666);
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    void write(const char* data, std::size_t n);
    void write(std::string_view data) { write(data.data(), data.size()); }
    // Flushes to disk, closes and renames over the target, replacing it. Without
    // `flush_to_disk` the bytes may still be in the system's cache when it returns: for a copy
    // whose source stays, where waiting for the disk would only slow a large file down.
    void commit(bool flush_to_disk = true);
    // Closes and removes the ".part" file; never throws.
    void discard() noexcept;

    const std::filesystem::path& path() const { return part_; }

private:
    void close_file();

    class Turn {
    public:
        explicit Turn(const std::filesystem::path& target);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        std::filesystem::path key_;
    };

    std::filesystem::path target_, part_;
    std::optional<Turn> turn_;
    int fd_ = -1;
};

}  // namespace qm::files
