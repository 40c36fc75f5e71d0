#include "core/backup/folders.hpp"

#include <system_error>

namespace qm::backup {
namespace {

FolderListing::Status status_of(const std::error_code& ec) {
    if (ec == std::errc::no_such_file_or_directory) return FolderListing::Status::Missing;
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
        return FolderListing::Status::Refused;
    return FolderListing::Status::Failed;
}

// Errors that only say an entry is no folder: it went away, or it is a dangling or looping link.
bool not_a_folder(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::bad_file_descriptor;
}

}  // namespace

FolderListing list_folders(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    FolderListing out;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code test;
        const bool folder = it->is_directory(test);
        if (test && !not_a_folder(test)) {
            ec = test;
            break;
        }
        if (folder) out.folders.push_back(it->path());
    }
    if (ec) return FolderListing{status_of(ec), {}};
    return out;
}

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path));
    for (fs::path p = resolved;; p = p.parent_path()) {
        std::error_code ec;  // a part that does not exist yet is no folder of the backup
        if (fs::equivalent(p, folder, ec)) return true;
        if (!p.has_relative_path()) return false;
    }
}

}  // namespace qm::backup
