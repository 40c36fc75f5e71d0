#include "core/backup/stored_files.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

namespace qm::backup {

std::string_view normalised(std::string_view phone_path) {
    const auto last = phone_path.find_last_not_of('/');
    return last == std::string_view::npos ? std::string_view("/") : phone_path.substr(0, last + 1);
}

bool is_file_id(std::string_view file_id) {
    return file_id.size() == 40 && std::all_of(file_id.begin(), file_id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

std::optional<std::filesystem::path> stored_path(const std::filesystem::path& folder, std::string_view file_id) {
    if (!is_file_id(file_id)) return std::nullopt;
    return folder / std::string(file_id.substr(0, 2)) / std::string(file_id);
}

bool is_stored_file(const std::filesystem::path& place) {
    namespace fs = std::filesystem;
    std::error_code ec;  // what cannot even be looked at is missing too
    return fs::symlink_status(place.parent_path(), ec).type() == fs::file_type::directory &&
           fs::symlink_status(place, ec).type() == fs::file_type::regular;
}

namespace {

// The length of `tail` without its PKCS#7 padding when that is well formed; its whole length
// otherwise.
std::size_t unpadded_size(std::string_view tail) {
    if (tail.empty()) return 0;
    const auto pad = static_cast<unsigned char>(tail.back());
    if (pad < 1 || pad > kBlock || pad > tail.size()) return tail.size();
    const bool well_formed =
        std::all_of(tail.end() - pad, tail.end(), [&](char c) { return static_cast<unsigned char>(c) == pad; });
    return well_formed ? tail.size() - pad : tail.size();
}

}  // namespace

DecryptedStream::DecryptedStream(const std::filesystem::path& path, files::RegularFile::Links links, std::size_t chunk,
                                 Settings settings)
    : file_(path, links), chunk_(chunk), unpad_(settings.unpad), left_(settings.size) {}

std::optional<std::string_view> DecryptedStream::next(StreamDecryptor& decryptor) {
    if (ended_) return std::nullopt;
    char* buffer = decryptor.buffer();
    const std::size_t n = file_.read(buffer + held_, chunk_);
    if (n == 0) {
        ended_ = true;
        tail_.assign(decryptor.update(held_));  // copied: what finalize gives may take its place
        tail_.append(decryptor.finalize());
        file_.close();
        return std::string_view(tail_).substr(0, within_size(unpad_ ? unpadded_size(tail_) : tail_.size()));
    }
    const std::size_t total = held_ + n;
    const std::size_t ready = total - std::min(total, kBlock);
    const std::string_view plain = ready ? decryptor.update(ready) : std::string_view();
    held_ = total - ready;
    std::memmove(buffer, buffer + ready, held_);
    return plain.substr(0, within_size(plain.size()));
}

std::size_t DecryptedStream::within_size(std::size_t n) {
    if (!left_) return n;
    const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(*left_, n));
    *left_ -= kept;
    return kept;
}

}  // namespace qm::backup
