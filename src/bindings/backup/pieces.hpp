#pragma once
// What opening a backup and reading its files share: files read in pieces.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <filesystem>
#include <memory>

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
    // Up to `n` bytes into `out`, which nothing else touches meanwhile; 0 at the end.
    std::size_t read_into(char* out, std::size_t n);
    void close() { file_->close(); }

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

}  // namespace qm::py_backup
