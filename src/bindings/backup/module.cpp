// quillmarsh.backup: the computer's iPhone backups, opened read-only and answering the phone's
// file calls.
#include <pybind11/pybind11.h>

#include "bindings/backup/register.hpp"
#include "bindings/common/errors.hpp"
#include "core/backup/keybag.hpp"

namespace py = pybind11;

PYBIND11_MODULE(backup, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() =
        "The iPhone backups that Apple's software keeps on this computer, read as if they were the phone: where\n"
        "they are and what each holds, an encrypted one unlocked with its backup password, and the phone's file\n"
        "calls answered from it. Nothing in a backup folder is ever written, and the password is never kept.";
    qm::py_errors::register_core_translators();

    // Every part raises these, looked up in the module at each use.
    const py::object backup_error = qm::py_errors::make_exception(
        m, "BackupError", PyExc_Exception, "Something the person can act on, in words they can read.");
    qm::py_errors::make_exception(m, "WrongPassword", backup_error, nullptr);

    m.attr("DOMAIN") = "CameraRollDomain";  // the Manifest.db domain of the photo library's files
    m.attr("PREFIX") = "Media";             // their first folder; the phone path follows it
    m.attr("FILE") = 1;                     // Manifest.db's flags of a regular file
    m.attr("FOLDER") = 2;                   // and of a folder
    m.attr("CHUNK") = 1 << 20;              // bytes read, and decrypted, per step
    m.attr("WRAP_PASSCODE") = qm::backup::kWrapPasscode;

    qm::py_backup::register_discovery(m);
    qm::py_backup::register_keys(m);
    qm::py_backup::register_opening(m);
    qm::py_backup::register_phone(m);
}
