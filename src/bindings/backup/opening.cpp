#include "bindings/backup/register.hpp"

namespace qm::py_backup {

void register_opening(pybind11::module_) {}

}  // namespace qm::py_backup
