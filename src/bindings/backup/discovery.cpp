#include "bindings/backup/register.hpp"

namespace qm::py_backup {

void register_discovery(pybind11::module_) {}

}  // namespace qm::py_backup
