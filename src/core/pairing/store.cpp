#include "core/pairing/store.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <system_error>

#include "core/common/files.hpp"
#include "core/crypto/openssl.hpp"

namespace fs = std::filesystem;

namespace qm::pairing {

namespace {

constexpr std::size_t kNameDigestBytes = 16;
constexpr unsigned kOwnerOnly = 0600;
// A record holds a few kilobytes of keys and certificates.
constexpr std::uint64_t kLargestRecord = std::uint64_t{1} << 20;

}  // namespace

std::string record_file_name(std::string_view udid) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(udid.data(), udid.size(), digest, &length, EVP_sha256(), nullptr))
        ossl::fail("cannot hash the UDID");
    static const char digits[] = "0123456789abcdef";
    std::string name;
    for (std::size_t i = 0; i < kNameDigestBytes; ++i) {
        // High half of the byte first, so a byte 0xA7 becomes "a7".
        name += digits[digest[i] >> 4];
        name += digits[digest[i] & 15];
    }
    return name + ".record";
}

void make_folder_of(const fs::path& path) { fs::create_directories(path.parent_path()); }

void write_record(const fs::path& path, std::string_view bytes) {
    files::PartFile part(path, kOwnerOnly);
    part.write(bytes);
    // Created with the owner's bits alone, which the umask may still narrow; set them outright.
    // Platforms without these bits refuse harmlessly.
    std::error_code ignored;
    fs::permissions(part.path(), fs::perms::owner_read | fs::perms::owner_write, ignored);
    part.commit();
}

std::string read_record(const fs::path& path) { return files::read_regular(path, kLargestRecord); }

void forget_record(const fs::path& path) {
    // fs::remove would also delete an empty folder, so a folder has to be caught here.
    if (fs::is_directory(path))
        throw fs::filesystem_error("cannot delete", path, std::make_error_code(std::errc::is_a_directory));
    fs::remove(path);
}

}  // namespace qm::pairing
