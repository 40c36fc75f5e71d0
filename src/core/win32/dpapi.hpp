#pragma once
// Data protected for the current Windows user (DPAPI): only the same user on the same machine
// can read it back. No prompt is ever shown; no extra entropy or description is stored.
// Failures throw WindowsError with the code Windows gave. The calls go through a table of
// entry points, the system's own unless a test passes another.
#include <string>
#include <string_view>

namespace qm::win32 {
struct DpapiEntryPoints;
const DpapiEntryPoints& system_dpapi_entry_points();
}  // namespace qm::win32

namespace qm::win32::dpapi {

std::string protect(std::string_view data, const DpapiEntryPoints& calls = system_dpapi_entry_points());
std::string unprotect(std::string_view data, const DpapiEntryPoints& calls = system_dpapi_entry_points());

}  // namespace qm::win32::dpapi
