#pragma once
// A read-only, contiguous view of any object with the buffer protocol (bytes, bytearray,
// memoryview, mmap), held until it goes out of scope: the object can neither resize nor close
// under it, so the bytes may be read with the interpreter's lock released. Made and dropped
// with the lock held. The one way the bindings view an object's bytes: an object without the
// buffer protocol raises TypeError here.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bindings/common/convert.hpp"

namespace qm::py_buffer {

class HeldBuffer {
public:
    explicit HeldBuffer(pybind11::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw pybind11::error_already_set();
    }
    ~HeldBuffer() { PyBuffer_Release(&view_); }  // nothing for a view moved away
    HeldBuffer(HeldBuffer&& other) noexcept : view_(other.view_) { other.view_ = Py_buffer{}; }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    HeldBuffer& operator=(HeldBuffer&&) = delete;

    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }
    std::string_view view() const { return {static_cast<const char*>(view_.buf), size()}; }

private:
    Py_buffer view_{};
};

// A caller's argument, held: TypeError naming `what` and the type (never the value, which may be
// a key) for an object without the buffer protocol.
inline HeldBuffer buffer_arg(pybind11::handle obj, const char* what) {
    if (!PyObject_CheckBuffer(obj.ptr())) py_convert::raise_wrong_type(obj, what, "a bytes-like object");
    return HeldBuffer(obj);
}

}  // namespace qm::py_buffer
