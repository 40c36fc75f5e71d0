#pragma once
// The folders directly inside a folder of backups, as the operating system lists them.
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

}  // namespace qm::backup
