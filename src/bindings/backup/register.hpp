#pragma once
// The parts of quillmarsh.backup, each binding its own types and functions into the module.
#include <pybind11/pybind11.h>

#include "bindings/common/module.hpp"

namespace qm::py_backup {

// The module's exception classes and record types are looked up here at each use.
inline constexpr py_module::ThisModule this_module{"quillmarsh.backup"};

// Backup folders and their records.
void register_discovery(pybind11::module_ m);
// The keybag, its class keys, file keys and the decryptor.
void register_keys(pybind11::module_ m);
// An opened backup and the phone it stands for.
void register_opening(pybind11::module_ m);
// The phone's file calls answered from an opened backup.
void register_phone(pybind11::module_ m);

// A backup's date as the host's records show it: ISO 8601 without a zone, the microseconds
// only when there are some.
pybind11::str date_text(pybind11::handle date);

}  // namespace qm::py_backup
