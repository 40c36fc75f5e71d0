#pragma once
// Backup folders in the file system: the folders directly inside a folder of backups, as the
// operating system lists them, and whether a path lies inside one backup folder.
#include <filesystem>
#include <vector>

namespace qm::backup {

struct FolderListing {
    enum class Status {
        Listed,
        Missing,  // the folder does not exist
        Refused,  // permission denied (on a Mac, the Backup folder without Full Disk Access)
        Failed,   // any other error, such as the folder being a file
    };
    Status status = Status::Listed;
    // Subfolders, links to folders included, in listing order; empty unless Listed.
    std::vector<std::filesystem::path> folders;
};

FolderListing list_folders(const std::filesystem::path& root);

// Whether `path`, once the links of its existing part are resolved, is `folder` or lies below
// it. Folders are compared as files, not as names, so neither a link, another spelling, a
// different case nor a second mount of the folder hides it. The part of `path` that does not
// exist yet is taken as written, "." and ".." resolved. Throws std::filesystem::filesystem_error
// when the existing part cannot be resolved.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace qm::backup
