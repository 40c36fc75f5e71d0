// quillmarsh.backup: the computer's iPhone backups, opened read-only and answering the phone's
// file calls.
#include <pybind11/pybind11.h>

#include "bindings/backup/register.hpp"
#include "bindings/common/errors.hpp"

namespace py = pybind11;

PYBIND11_MODULE(backup, m) {
    py::options options;
    // Lasts until `options` is destroyed, so it must come before the registrations: their
    // docstrings then appear just as written.
    options.disable_function_signatures();
    m.doc() =
        "The iPhone backups that Apple's software keeps on this computer, read as if they were the phone: where\n"
        "they are and what each holds, an encrypted one unlocked with its backup password, and the phone's file\n"
        "calls answered from it. Nothing in a backup folder is ever written, and the password is never kept.";
    qm::py_errors::register_core_translators();
    // Functions in the three parts find each other's classes, errors and constants by name when
    // called, so all three registrations belong to a working module.
    qm::py_backup::register_discovery(m);
    qm::py_backup::register_keys(m);
    qm::py_backup::register_opening(m);
}
