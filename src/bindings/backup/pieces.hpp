#pragma once
// What opening a backup and reading its files share: files read in pieces, and the module's
// decryptor as the core's decrypted streams feed it.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/backup/stored_files.hpp"
#include "core/common/files.hpp"

namespace qm::py_backup {

namespace py = pybind11;

// A regular file read in pieces, never past the size it had when it was opened, with the
// interpreter's lock let go while it opens and reads. Anything but a regular file is refused as
// files::RegularFile refuses it.
class PieceFile {
public:
    explicit PieceFile(const std::filesystem::path& path,
                       files::RegularFile::Links links = files::RegularFile::Links::Follow);

    // Up to `n` bytes as a new bytes object; empty at the end.
    py::object read(std::size_t n);

private:
    std::unique_ptr<files::RegularFile> file_;
};

// One buffer that pieces are read into and handed on from without a copy: a bytearray of its
// own, which the view kept on it stops from ever moving, so its bytes stay where they are
// even if something keeps a slice handed out.
class PieceBuffer {
public:
    explicit PieceBuffer(std::size_t size);
    char* data() const;
    // A view of bytes [begin, end).
    py::object view(std::size_t begin, std::size_t end) const;

private:
    py::object bytes_, view_;
};

// A decryptor that the module's _decryptor made (or whatever stands in for it), fed by a
// backup::DecryptedStream of pieces of `chunk` bytes. The stream runs without the interpreter's
// lock, which each call into the decryptor takes back; the ciphertext reaches the decryptor as
// views of a PieceBuffer. What update and finalize give must be bytes. Make, use and drop it
// with the lock held, next() aside.
class PyDecryptor final : public backup::StreamDecryptor {
public:
    PyDecryptor(py::object decryptor, std::size_t chunk);

    char* buffer() override { return buffer_.data(); }
    std::string_view update(std::size_t n) override;
    // Looked up only now: a decryptor that fails before its end needs none.
    std::string_view finalize() override;

    // The stream's next piece, read and decrypted without the interpreter's lock; nothing once
    // the stream has ended.
    std::optional<py::object> next(backup::DecryptedStream& stream);

private:
    std::string_view keep(py::object plain);

    py::object decryptor_, update_;
    PieceBuffer buffer_;
    py::object last_;  // what the decryptor gave last, until a piece is made of it
};

}  // namespace qm::py_backup
