#include "bindings/backup/pieces.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "bindings/common/objects.hpp"
#include "bindings/common/threads.hpp"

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

PieceBuffer::PieceBuffer(std::size_t size)
    : bytes_(py_objects::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)))),
      view_(py_objects::steal(PyMemoryView_FromObject(bytes_.ptr()))) {}

char* PieceBuffer::data() const { return PyByteArray_AS_STRING(bytes_.ptr()); }

py::object PieceBuffer::view(std::size_t begin, std::size_t end) const {
    return py_objects::steal(
        PySequence_GetSlice(view_.ptr(), static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(end)));
}

PyDecryptor::PyDecryptor(py::object decryptor, std::size_t chunk)
    : decryptor_(std::move(decryptor)),
      update_(decryptor_.attr("update")),
      buffer_(backup::DecryptedStream::buffer_size(chunk)) {}

std::string_view PyDecryptor::update(std::size_t n) {
    py::gil_scoped_acquire locked;
    return keep(update_(buffer_.view(0, n)));
}

std::string_view PyDecryptor::finalize() {
    py::gil_scoped_acquire locked;
    return keep(decryptor_.attr("finalize")());
}

std::string_view PyDecryptor::keep(py::object plain) {
    if (!PyBytes_Check(plain.ptr())) throw py::type_error("the decryptor gave no bytes");
    last_ = std::move(plain);
    return {PyBytes_AS_STRING(last_.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(last_.ptr()))};
}

std::optional<py::object> PyDecryptor::next(backup::DecryptedStream& stream) {
    const std::optional<std::string_view> piece = py_threads::without_lock([&] { return stream.next(*this); });
    if (!piece) return std::nullopt;
    // A piece that is all the decryptor gave is handed on as it is; a cut one, or the tail, is
    // copied. Either way nothing of it stays here, so a piece lives only as long as its reader
    // keeps it.
    const bool as_given = last_ && piece->data() == PyBytes_AS_STRING(last_.ptr()) &&
                          piece->size() == static_cast<std::size_t>(PyBytes_GET_SIZE(last_.ptr()));
    py::object out =
        as_given ? std::move(last_)
                 : py_objects::steal(PyBytes_FromStringAndSize(piece->data(), static_cast<Py_ssize_t>(piece->size())));
    last_ = py::object();
    return out;
}

}  // namespace qm::py_backup
