#pragma once
// Data protected for the current Windows user (DPAPI): only the same user on the same machine
// can read it back. No prompt is ever shown; no extra entropy or description is stored.
// Failures throw WindowsError with the code Windows gave.
#include <string>
#include <string_view>

namespace qm::win32::dpapi {

std::string protect(std::string_view data);
std::string unprotect(std::string_view data);

}  // namespace qm::win32::dpapi
