#pragma once
// Apple File Conduit (AFC) packets: a 40-byte little-endian header (magic, whole length,
// header length, packet number, operation) followed by header data and payload. This side
// builds requests and takes replies apart; the stream work belongs to the caller.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors.hpp"

namespace qm::afc {

inline constexpr std::string_view kMagic{"CFA6LPAA", 8};
inline constexpr std::size_t kHeaderSize = 40;

// The phone service's own operation numbers.
inline constexpr std::uint64_t kOpStatus = 1;
inline constexpr std::uint64_t kOpData = 2;
inline constexpr std::uint64_t kOpReadDir = 3;
inline constexpr std::uint64_t kOpGetFileInfo = 10;
inline constexpr std::uint64_t kOpFileOpen = 13;
inline constexpr std::uint64_t kOpFileOpenResult = 14;
inline constexpr std::uint64_t kOpFileRead = 15;
inline constexpr std::uint64_t kOpFileClose = 20;
inline constexpr std::uint64_t kOpRemovePathAndContents = 34;

inline constexpr std::uint64_t kModeReadOnly = 1;
inline constexpr std::uint64_t kStatusNotFound = 8;
inline constexpr std::uint64_t kReadChunk = 4194304;

// No answer of the service comes near this (a read brings at most what was asked, a listing
// of a big camera folder well under a megabyte); a header announcing more is not believed,
// so a broken peer cannot make the reader hold an arbitrary amount.
inline constexpr std::uint64_t kMaxBody = 16 * kReadChunk;

inline constexpr const char* kUnexpectedReply = "Unexpected reply from the iPhone's file service.";

// Header and header data of one request, as one buffer.
std::string encode_request(std::uint64_t op, std::uint64_t packet, std::string_view data);

struct ReplyHeader {
    std::uint64_t whole_length = 0;
    std::uint64_t header_length = 0;
    std::uint64_t packet = 0;
    std::uint64_t op = 0;
    std::uint64_t body_length() const { return whole_length - kHeaderSize; }
};

// Takes the 40 header bytes of a reply apart. Throws ProtocolError (kUnexpectedReply) for a
// wrong magic, a whole length below the header size or a body above kMaxBody.
ReplyHeader decode_reply_header(std::string_view header);

// The refusal a reply stands for: its status when it is a status reply with a non-zero
// status. Throws ShortField for a status reply whose body cannot hold the status.
std::optional<std::uint64_t> refusal(std::uint64_t op, std::string_view body);

// The first 8 bytes of a body as an unsigned little-endian number (an open's file handle).
// Throws ShortField when there are fewer.
std::uint64_t leading_u64(std::string_view body);

// Header data of the file requests.
std::string open_data(std::uint64_t mode, std::string_view encoded_path);
std::string read_data(std::uint64_t handle, std::uint64_t count);
std::string close_data(std::uint64_t handle);

// The answers below are texts between zero bytes, which the interface decodes as UTF-8 with
// U+FFFD in place of every invalid sequence. Each is taken apart in one pass that keeps only what
// the answer holds: a body of 64 MiB of zero bytes is 64 million empty pieces, none of them kept.

// The names of a folder listing: the pieces that name an entry (not empty, not "." nor ".."),
// in order, repeats included.
std::vector<std::string_view> entry_names(std::string_view body);

// File information: the pieces taken pairwise as key and value (an odd last piece dropped), as
// the dictionary built from those pairs in order holds them once the keys are decoded: each key
// once, where it first came, with the last value it was given.
struct InfoEntry {
    std::string_view key;
    std::string_view value;
};
std::vector<InfoEntry> file_info(std::string_view body);

}  // namespace qm::afc
