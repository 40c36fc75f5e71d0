#pragma once
// What the device-link modules do with a stream, a socket or a TLS stream alike, only through
// its own Python methods (recv, sendall, close), so that any object with them serves.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>

#include "bindings/common/module.hpp"

namespace qm::py_stream {

namespace py = pybind11;

// Sets `m.recv_exact` to quillmarsh.ios.recv_exact, which the module's reads then go through;
// raises (so fails the import) when the package has none.
void bind_recv_exact(py::module_ m);

// Exactly `n` bytes from `sock`, through the module's recv_exact as it is at this call. An
// answer of any bytes-like kind (bytes, bytearray, memoryview) is taken as its bytes; any
// other kind raises TypeError.
py::bytes recv_exact(const py_module::ThisModule& module, py::handle sock, std::uint64_t n);

// sock.sendall(data).
void send_all(py::handle sock, std::string_view data);

// stream.close(), on the way out of a failure: an ordinary error (an Exception) is dropped so
// that the failure already on its way goes on; an interruption (KeyboardInterrupt,
// SystemExit) propagates.
void close_quietly(py::handle stream);

// step(), with `stream` closed quietly should it fail; the failure goes on.
template <class Step>
decltype(auto) closed_on_failure(py::handle stream, Step&& step) {
    try {
        return step();
    } catch (...) {
        close_quietly(stream);
        throw;
    }
}

}  // namespace qm::py_stream
