#pragma once
// What opening a backup and reading its files share: files read in pieces.
#include <pybind11/pybind11.h>

#include <cstddef>

namespace qm::py_backup {

namespace py = pybind11;

// A file of the file system opened for reading bytes through the interpreter's own file
// object, which lets go of the interpreter's lock while it reads. Closed when dropped.
class PieceFile {
public:
    explicit PieceFile(py::handle path);
    ~PieceFile();
    PieceFile(const PieceFile&) = delete;
    PieceFile& operator=(const PieceFile&) = delete;

    // Up to `n` bytes as a new bytes object; empty at the end.
    py::object read(std::size_t n);
    // Reads up to the length of `view` into it; 0 at the end.
    std::size_t read_into(py::handle view);
    void close();

private:
    py::object file_;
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
