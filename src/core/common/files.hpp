#pragma once
// File helpers several modules need: copies that keep a file's times and permission bits, and
// files written under a ".part" name and moved over their target only once complete, so that
// a reader never meets half a file. Failures throw std::filesystem::filesystem_error carrying
// the system's error code.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace qm::files {

// Copies `from` over `to` with its contents, access and modification times (taken before the
// read) and permission bits.
void copy_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to);

// `target` with ".part" appended to its name.
std::filesystem::path part_path(const std::filesystem::path& target);

// A file being written as `target`.part. Created (or emptied) with `mode` from the start, so
// it is never readable more widely than that (the process's umask may narrow it further).
// commit() moves it over the target in one step; discard() removes it. Dropped without
// either, it is closed and left where it is.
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

    std::filesystem::path target_, part_;
    int fd_ = -1;
};

}  // namespace qm::files
