// quillmarsh.slotreel: the phone's thumbnail tables, their previews and picture fingerprints.
#include <pybind11/pybind11.h>

#include "bindings/common/errors.hpp"
#include "bindings/slotreel/register.hpp"

namespace py = pybind11;

PYBIND11_MODULE(slotreel, m) {
    py::options options;
    // Docstrings appear as written, without pybind11's generated signature lines. The setting
    // lasts as long as `options`, so it covers the register calls below.
    options.disable_function_signatures();
    m.doc() =
        "The phone's thumbnail tables (PhotoData/Thumbnails/*.ithmb): how they are cut into slots,\n"
        "the previews in the slots, and fingerprints that compare pictures.\n"
        "\n"
        "A table is an array of equal slots. A slot holds ASTC blocks of 4x4 pixels and ends in a\n"
        "trailer: the asset's UUID (16 bytes) and the picture's width and height.\n";
    // Set up before the functions, so that core exceptions already have their translations when
    // the first call is made.
    qm::py_errors::register_core_translators();

    // Creates the Layout class that to_layout and layout_of rely on.
    qm::py_slotreel::register_layout(m);
    qm::py_slotreel::register_picture(m);
    qm::py_slotreel::register_slots(m);
    qm::py_slotreel::register_fingerprints(m);
}
