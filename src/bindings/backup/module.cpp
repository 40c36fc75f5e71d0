// quillmarsh.backup: the computer's iPhone backups, opened read-only and answering the phone's
// file calls.
#include <pybind11/pybind11.h>

#include "bindings/backup/register.hpp"

namespace py = pybind11;

PYBIND11_MODULE(backup, m) {
    py::options options;
    options.disable_function_signatures();
    qm::py_backup::register_discovery(m);
    qm::py_backup::register_keys(m);
    qm::py_backup::register_opening(m);
}
