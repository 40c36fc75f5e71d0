#pragma once
// The files a backup stores, as the phone's file calls reach them: phone paths looked up, the
// place of a file's content in the backup folder, and the rules that turn an encrypted stored
// file, decrypted piece by piece, into the file's content.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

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

// The ciphertext of a stored file, read into one buffer of kBlock + chunk bytes, with its last
// kBlock bytes always held back: only the end of the file tells whether they are the final
// block. Decrypting everything but those bytes yields the plaintext less its last kBlock
// bytes, which is what may be handed on before the end.
class HeldBack {
public:
    // Where the next read goes: behind the bytes held from the previous one.
    std::size_t read_offset() const { return held_; }
    // After `n` bytes were read at read_offset(): how many bytes from the buffer's start may be
    // decrypted now.
    std::size_t ready(std::size_t n);
    // Once those are decrypted: moves the bytes held back to the buffer's start.
    void keep(char* buffer);
    // The bytes held at the end of the file, at the buffer's start.
    std::size_t held() const { return held_; }

private:
    std::size_t held_ = 0, ready_ = 0;
};

// The length of `tail`, the end of a decrypted file, without its PKCS#7 padding when that is
// well formed (a last byte from 1 to 16, repeated as many times); its whole length otherwise.
std::size_t unpadded_size(std::string_view tail);

// At most the recorded size of a file is its content; no budget when the record gives none.
class Budget {
public:
    explicit Budget(std::optional<std::uint64_t> size) : left_(size) {}
    // How much of a piece of `n` bytes belongs to the content; counted as given.
    std::size_t take(std::size_t n);

private:
    std::optional<std::uint64_t> left_;
};

}  // namespace qm::backup
