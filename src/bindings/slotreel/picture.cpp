// The picture that quillmarsh.slotreel's decode gives: width, height, mode "RGB", size and
// tobytes(), like a Pillow image, and the buffer protocol. Written against the C API rather
// than pybind11 because Pillow's decoders refuse a buffer whose type has a release hook, which
// pybind11 always installs; this buffer is a plain view of the pixels and needs none.
#include <pybind11/pybind11.h>

#include "bindings/slotreel/register.hpp"

namespace qm::py_slotreel {

namespace {

// The functions below reach the fields by casting self to this struct, so the object header must
// come first. tp_alloc zero-fills it, which leaves pixels null until new_picture stores the bytes.
struct PictureObject {
    PyObject_HEAD std::uint32_t width;
    std::uint32_t height;
    // One owned reference, taken over in new_picture and dropped in picture_dealloc.
    PyObject* pixels;  // bytes: R, G, B a pixel, rows from the top
};

// Null until register_picture has run; new_picture and picture_pixels both depend on it.
PyTypeObject* picture_type = nullptr;

// An instance of a heap type holds a reference to its type. The type is read before tp_free
// destroys the object, and its reference goes last because tp_free is still reached through it.
void picture_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<PictureObject*>(self)->pixels);
    type->tp_free(self);
    Py_DECREF(type);
}

int picture_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    PyObject* pixels = reinterpret_cast<PictureObject*>(self)->pixels;
    // The 1 makes the view read-only, so a request for a writable buffer fails with BufferError;
    // tobytes() hands out this same immutable object. The view takes a reference to self, which in
    // turn keeps pixels alive.
    return PyBuffer_FillInfo(view, self, PyBytes_AS_STRING(pixels), PyBytes_GET_SIZE(pixels), 1, flags);
}

PyObject* picture_width(PyObject* self, void*) {
    return PyLong_FromUnsignedLong(reinterpret_cast<PictureObject*>(self)->width);
}

PyObject* picture_height(PyObject* self, void*) {
    return PyLong_FromUnsignedLong(reinterpret_cast<PictureObject*>(self)->height);
}

PyObject* picture_mode(PyObject*, void*) { return PyUnicode_FromString("RGB"); }

PyObject* picture_size(PyObject* self, void*) {
    const auto* p = reinterpret_cast<PictureObject*>(self);
    // "k" reads an unsigned long from the variadic arguments, which can be wider than the 32-bit
    // fields, hence the casts.
    return Py_BuildValue("(kk)", static_cast<unsigned long>(p->width), static_cast<unsigned long>(p->height));
}

PyObject* picture_tobytes(PyObject* self, PyObject*) {
    PyObject* pixels = reinterpret_cast<PictureObject*>(self)->pixels;
    // The caller gets its own reference to the stored bytes; nothing is copied.
    Py_INCREF(pixels);
    return pixels;
}

PyObject* picture_repr(PyObject* self) {
    const auto* p = reinterpret_cast<PictureObject*>(self);
    return PyUnicode_FromFormat("<quillmarsh.slotreel.Picture RGB %ux%u>", p->width, p->height);
}

PyGetSetDef picture_getset[] = {
    {"width", picture_width, nullptr, "Width in pixels.", nullptr},
    {"height", picture_height, nullptr, "Height in pixels.", nullptr},
    {"mode", picture_mode, nullptr, "Always \"RGB\": 8-bit red, green and blue.", nullptr},
    {"size", picture_size, nullptr, "The pair (width, height).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef picture_methods[] = {
    {"tobytes", picture_tobytes, METH_NOARGS, "The pixels as bytes: R, G, B a pixel, rows from the top."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot picture_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(picture_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(picture_repr)},
    {Py_tp_getset, picture_getset},
    {Py_tp_methods, picture_methods},
    {Py_bf_getbuffer, reinterpret_cast<void*>(picture_getbuffer)},
    {Py_tp_doc, const_cast<char*>("A decoded preview, 8-bit RGB. Its buffer holds the pixels, so "
                                  "Image.frombuffer(p.mode, p.size, p) reads them straight from it.")},
    {0, nullptr},
};

// Python code cannot call Picture(), so instances come from new_picture with pixels set. Without
// Py_TPFLAGS_BASETYPE the type cannot be subclassed either.
PyType_Spec picture_spec = {"quillmarsh.slotreel.Picture", sizeof(PictureObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, picture_slots};

}  // namespace

py::object new_picture(std::uint32_t width, std::uint32_t height, py::bytes pixels) {
    PyObject* obj = picture_type->tp_alloc(picture_type, 0);
    if (!obj) throw py::error_already_set();
    auto* p = reinterpret_cast<PictureObject*>(obj);
    p->width = width;
    p->height = height;
    // release() hands the argument's reference to the object without changing the count. When
    // tp_alloc fails above, the argument still owns it and drops it on unwinding.
    p->pixels = pixels.release().ptr();
    return py::reinterpret_steal<py::object>(obj);
}

std::optional<fingerprint::PixelView> picture_pixels(py::handle obj) {
    // Comparing the exact type is enough, as there can be no subclasses.
    if (Py_TYPE(obj.ptr()) != picture_type) return std::nullopt;
    const auto* p = reinterpret_cast<const PictureObject*>(obj.ptr());
    // Three bands in three bytes a pixel, with no padding. The view borrows the memory, so the
    // caller must keep obj alive while using it.
    return fingerprint::PixelView{reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(p->pixels)), p->width,
                                  p->height, 3, 3};
}

void register_picture(py::module_ m) {
    PyObject* type = PyType_FromSpec(&picture_spec);
    if (!type) throw py::error_already_set();
    picture_type = reinterpret_cast<PyTypeObject*>(type);  // the module's reference, kept for good
    // The module attribute takes a reference of its own, so deleting it from Python leaves
    // picture_type valid.
    m.attr("Picture") = py::handle(type);
}

}  // namespace qm::py_slotreel
