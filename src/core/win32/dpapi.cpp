#include "core/win32/dpapi.hpp"

#include <limits>
#include <stdexcept>

#include "core/win32/entry_points.hpp"
#include "core/win32/error.hpp"

namespace qm::win32::dpapi {

namespace {

constexpr DWORD kUiForbidden = 0x1;  // CRYPTPROTECT_UI_FORBIDDEN: fail rather than prompt

Blob blob_of(std::string_view data) {
    if (data.size() > std::numeric_limits<DWORD>::max())
        throw std::invalid_argument("The data is too large for Windows' data protection.");
    // An empty view may carry a null pointer; Windows is given a real one all the same.
    static BYTE nothing = 0;
    BYTE* bytes = data.empty() ? &nothing : reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
    return Blob{static_cast<DWORD>(data.size()), bytes};
}

// The output blob is owned from the moment the call returns, so it is freed on every path.
template <class Description>
std::string run(BOOL(WINAPI* transform)(Blob*, Description, Blob*, void*, void*, DWORD, Blob*), std::string_view data) {
    Blob input = blob_of(data);
    Blob output{};
    const auto done = call(transform, &input, Description{}, static_cast<Blob*>(nullptr), static_cast<void*>(nullptr),
                           static_cast<void*>(nullptr), kUiForbidden, &output);
    const LocalMemory<BYTE> owned(output.pbData);
    if (!done.value) throw_windows_error(done.error);
    return std::string(reinterpret_cast<const char*>(output.pbData), output.cbData);
}

}  // namespace

std::string protect(std::string_view data, const DpapiEntryPoints& calls) { return run(calls.CryptProtectData, data); }

std::string unprotect(std::string_view data, const DpapiEntryPoints& calls) {
    return run(calls.CryptUnprotectData, data);
}

}  // namespace qm::win32::dpapi
