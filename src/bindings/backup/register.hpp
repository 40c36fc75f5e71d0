#pragma once
// The parts of quillmarsh.backup, each binding its own types and functions into the module.
#include <pybind11/pybind11.h>

namespace qm::py_backup {

// Errors, constants, backup folders and their records.
void register_discovery(pybind11::module_ m);
// The keybag, its class keys, file keys and the decryptor.
void register_keys(pybind11::module_ m);
// An opened backup and the phone it stands for.
void register_opening(pybind11::module_ m);
// The phone's file calls answered from an opened backup; called by register_opening.
void register_phone(pybind11::module_ m);

}  // namespace qm::py_backup
