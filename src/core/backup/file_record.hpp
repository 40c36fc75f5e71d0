#pragma once
// A file's record in Manifest.db: an NSKeyedArchiver property list of an MBFile object, whose
// references are UIDs indexing "$objects", and the wrapped key blob it holds, as Manifest.plist's
// "ManifestKey" does.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/plist/plist.hpp"

namespace qm::backup {

// A key the archive must have and lacks: the interpreter's KeyError, naming it.
struct MissingKey : std::runtime_error {
    explicit MissingKey(std::string k) : std::runtime_error("missing " + k), key(std::move(k)) {}
    std::string key;
};

// A wrapped key blob: a little-endian signed 32-bit protection class, then the RFC 3394-wrapped
// key.
struct KeyBlob {
    std::int32_t protection_class;
    std::string_view wrapped;  // in the blob read
};

// Nothing when `blob` is shorter than the protection class's 4 bytes.
std::optional<KeyBlob> read_key_blob(std::string_view blob);

struct FileRecord {
    // The key blob's class when there is a key, else the MBFile's "ProtectionClass" as stored.
    std::optional<plist::Value> protection_class;
    std::optional<std::string> wrapped;
    // "Size" as stored.
    std::optional<plist::Value> size;
};

// Throws PlistError for bytes that are no property list (within the outside-input bounds),
// MissingKey for "$objects", "$top" or "root", std::out_of_range for a reference past
// "$objects", std::invalid_argument for an archive or root of the wrong kind.
FileRecord read_file_record(std::string_view blob);

}  // namespace qm::backup
