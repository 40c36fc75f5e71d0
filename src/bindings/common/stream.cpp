/*
 * Reads, writes and closes a stream through Python attributes alone; reads go through the calling
 * module's own recv_exact, so bind_recv_exact has to run first.
 */
#include "bindings/common/stream.hpp"

#include <string>

#include "bindings/common/buffer.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"

namespace qm::py_stream {

void bind_recv_exact(py::module_ m) { m.attr("recv_exact") = py::module_::import("quillmarsh.ios").attr("recv_exact"); }

py::bytes recv_exact(const py_module::ThisModule& module, py::handle sock, std::uint64_t n) {
    py::object got = module.global("recv_exact")(sock, n);
    // A bytes answer is passed on without a copy, its reference moving from got to the result.
    if (PyBytes_Check(got.ptr())) return py::reinterpret_steal<py::bytes>(got.release());
    // Tested ahead of HeldBuffer, whose own TypeError would not name the module's function.
    if (!PyObject_CheckBuffer(got.ptr()))
        py_errors::raise_text(PyExc_TypeError, std::string(module.name()) + ".recv_exact answered with " +
                                                   py_convert::type_name(got) + ", not a bytes-like object.");
    const py_buffer::HeldBuffer held(got);
    // Copies the bytes, so the result does not depend on the buffer released on return.
    return py::bytes(held.view().data(), held.size());
}

void send_all(py::handle sock, std::string_view data) { sock.attr("sendall")(py::bytes(data.data(), data.size())); }

void close_quietly(py::handle stream) {
    try {
        stream.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

}  // namespace qm::py_stream
