#pragma once
// Failed Windows calls as the core's WindowsError.
#include "core/common/errors.hpp"

namespace qm::win32 {

// The WindowsError for `code`, worded by the system.
[[noreturn]] void throw_windows_error(unsigned long code);

}  // namespace qm::win32
