/*
 * Reads go through an unbuffered Python file object, and the decrypting reader fills and slices
 * one fixed bytearray instead of allocating for each piece.
 */
#include "bindings/backup/pieces.hpp"

namespace qm::py_backup {

PieceFile::PieceFile(py::handle path)
    : file_(py::module_::import("io").attr("open")(path, "rb", py::arg("buffering") = 0)) {}

PieceFile::~PieceFile() {
    try {
        close();
    } catch (py::error_already_set& e) {
        // A destructor must not throw, so a failed close is reported through the interpreter's
        // unraisable hook.
        e.discard_as_unraisable(__func__);
    }
}

py::object PieceFile::read(std::size_t n) { return file_.attr("read")(n); }

std::size_t PieceFile::read_into(py::handle view) {
    const py::object n = file_.attr("readinto")(view);
    // A raw file answers None when no data is available without blocking; that counts as 0, like
    // the end.
    return n.is_none() ? 0 : n.cast<std::size_t>();
}

void PieceFile::close() {
    // Emptying the member first makes a second close, such as the destructor's after an explicit
    // one, do nothing, even if the first one raised.
    const py::object file = std::move(file_);
    if (file) file.attr("close")();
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
