#include "bindings/backup/pieces.hpp"

#include <algorithm>
#include <cstdint>

namespace qm::py_backup {

PieceFile::PieceFile(const std::filesystem::path& path, files::RegularFile::Links links) {
    py::gil_scoped_release unlocked;
    file_ = std::make_unique<files::RegularFile>(path, links);
}

py::object PieceFile::read(std::size_t n) {
    const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(n, file_->size()));
    PyObject* piece = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(most));
    if (!piece) throw py::error_already_set();
    std::size_t got = 0;
    {
        py::gil_scoped_release unlocked;
        got = file_->read(PyBytes_AS_STRING(piece), most);  // nobody else has the new object yet
    }
    if (got < most && _PyBytes_Resize(&piece, static_cast<Py_ssize_t>(got)) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(piece);
}

std::size_t PieceFile::read_into(char* out, std::size_t n) {
    py::gil_scoped_release unlocked;
    return file_->read(out, n);
}

PieceBuffer::PieceBuffer(std::size_t size)
    : bytes_(py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)))) {
    if (!bytes_) throw py::error_already_set();
    view_ = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(bytes_.ptr()));
    if (!view_) throw py::error_already_set();
}

char* PieceBuffer::data() const { return PyByteArray_AS_STRING(bytes_.ptr()); }

py::object PieceBuffer::view(std::size_t begin, std::size_t end) const {
    PyObject* slice = PySequence_GetSlice(view_.ptr(), static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(end));
    if (!slice) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(slice);
}

}  // namespace qm::py_backup
