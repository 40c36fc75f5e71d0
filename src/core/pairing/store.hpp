#pragma once
// The files of the system's own pairing records: one per phone, named from a digest of its
// UDID so that the folder names no phone, holding bytes the caller has already protected.
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::pairing {

inline constexpr const char* kStoreFolder = "pairing";

// The first 16 bytes of SHA-256 of the UDID's bytes as given, in lower-case hex, then
// ".record": 39 characters.
std::string record_file_name(std::string_view udid);

// Creates the folder of the record file `path` and its parents; an existing one is fine.
// Throws std::filesystem::filesystem_error.
void make_folder_of(const std::filesystem::path& path);

// Writes `bytes` to `path`.part, created with mode 0600 from the start, and moves it over
// `path` in one step, in a folder that exists. A failure leaves an existing record untouched
// and the ".part" file, if made, for the next write to replace. Throws
// std::filesystem::filesystem_error.
void write_record(const std::filesystem::path& path, std::string_view bytes);

// All bytes of the file, a regular file of at most a megabyte. Throws
// std::filesystem::filesystem_error, also for a folder, a FIFO or a device.
std::string read_record(const std::filesystem::path& path);

// Deletes the record file; a missing one is no error, a folder in its place is. Throws
// std::filesystem::filesystem_error.
void forget_record(const std::filesystem::path& path);

}  // namespace qm::pairing
