#pragma once
// The files a backup stores, as the phone's file calls reach them: phone paths looked up, the
// place of a file's content in the backup folder, and the rules that turn an encrypted file of
// the backup, decrypted piece by piece, into its content.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/files.hpp"

namespace qm::backup {

// A phone path as the backup's lists hold it: every "/" at the end removed, "/" when nothing
// is left. Nothing else changes.
std::string_view normalised(std::string_view phone_path);

// A stored file's name is the SHA-1 of its domain and path: exactly 40 hexadecimal digits.
// Manifest.db can be edited by anyone, so a name of any other form (a path of its own, "..",
// a NUL) is taken for a file the backup lacks rather than joined to the folder.
bool is_file_id(std::string_view file_id);

// Where a stored file lies: `folder`, the first two characters of its name, the name.
// Nothing for a name that is not a file_id.
std::optional<std::filesystem::path> stored_path(const std::filesystem::path& folder, std::string_view file_id);

// Whether the stored file at `place` is one the backup has: a regular file in a real folder,
// neither of them a link. Apple's software makes no links in a backup, so a link at either
// level (planted to reach a file elsewhere) counts as a file the backup lacks; so does a FIFO,
// a device or a socket, whose reading could wait for good or never end.
bool is_stored_file(const std::filesystem::path& place);

// AES-CBC works in blocks; the last block of a stored file carries its padding.
inline constexpr std::size_t kBlock = 16;

// The AES-CBC decryptor that a DecryptedStream feeds, as its caller makes it, with the memory
// the ciphertext is read into. That memory is the caller's, since its decryptor may keep a view
// of what it was fed.
class StreamDecryptor {
public:
    virtual ~StreamDecryptor() = default;
    // DecryptedStream::buffer_size(chunk) bytes or more, at one place for the whole stream; only
    // the stream writes to them.
    virtual char* buffer() = 0;
    // Feeds the first `n` bytes of buffer(): the plaintext of every whole block fed so far,
    // valid until the next call, and somewhere else than buffer().
    virtual std::string_view update(std::size_t n) = 0;
    // Ends the stream: what the decryptor still held, valid until the next call.
    virtual std::string_view finalize() = 0;
};

// A file of the backup decrypted piece by piece, a stored file or Manifest.db: read through
// files::RegularFile in pieces of `chunk` bytes, each decrypted as it comes, except that the
// last kBlock bytes of ciphertext are held back until the end of the file, since only the end
// tells whether they are the final block and its padding. So memory stays at one piece and a
// block, whatever the file's size.
class DecryptedStream {
public:
    struct Settings {
        // Remove a well-formed PKCS#7 padding (a last byte from 1 to 16, repeated as many
        // times); anything else at the end stays, and is no error.
        bool unpad = false;
        // At most this many bytes are the content: the size a file's record gives.
        std::optional<std::uint64_t> size;
    };

    static constexpr std::size_t buffer_size(std::size_t chunk) { return kBlock + chunk; }

    // Opens `path` as files::RegularFile does, and throws as it does.
    DecryptedStream(const std::filesystem::path& path, files::RegularFile::Links links, std::size_t chunk,
                    Settings settings);

    // Reads and decrypts the next piece through `decryptor`, the same one every time: one piece
    // of plaintext per piece read, possibly empty, and once the file is read the tail (what was
    // held back and what the decryptor still held), which closes the file; nothing after the
    // tail. A piece lies in what the decryptor gave, or in the stream for the tail, and stays
    // valid until the next call. Waits for the disk; the decryptor's errors pass unchanged.
    std::optional<std::string_view> next(StreamDecryptor& decryptor);

private:
    // How much of a piece of `n` bytes still belongs to the content.
    std::size_t within_size(std::size_t n);

    files::RegularFile file_;
    std::size_t chunk_;
    bool unpad_;
    std::optional<std::uint64_t> left_;
    std::size_t held_ = 0;  // ciphertext at the buffer's start, held back from the last read
    std::string tail_;
    bool ended_ = false;
};

}  // namespace qm::backup
