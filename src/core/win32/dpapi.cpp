#include "core/win32/dpapi.hpp"

#include <limits>
#include <stdexcept>

#include "core/win32/error.hpp"
#include "core/win32/windows.hpp"
// After windows.h, which it needs; declares CryptProtectData and CryptUnprotectData.
#include <wincrypt.h>

namespace qm::win32::dpapi {

namespace {

DATA_BLOB blob_of(std::string_view data) {
    if (data.size() > std::numeric_limits<DWORD>::max())
        throw std::invalid_argument("The data is too large for Windows' data protection.");
    // An empty view may carry a null pointer; Windows is given a real one all the same.
    static BYTE nothing = 0;
    BYTE* bytes = data.empty() ? &nothing : reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
    return DATA_BLOB{static_cast<DWORD>(data.size()), bytes};
}

// The output blob is owned from the moment the call returns, so it is freed on every path.
template <class Transform>
std::string run(Transform transform, std::string_view data) {
    DATA_BLOB input = blob_of(data);
    DATA_BLOB output{};
    const BOOL done = transform(&input, &output);
    const DWORD error = GetLastError();
    const LocalMemory<BYTE> owned(output.pbData);
    if (!done) throw_windows_error(error);
    return std::string(reinterpret_cast<const char*>(output.pbData), output.cbData);
}

}  // namespace

std::string protect(std::string_view data) {
    return run(
        [](DATA_BLOB* input, DATA_BLOB* output) {
            return CryptProtectData(input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, output);
        },
        data);
}

std::string unprotect(std::string_view data) {
    return run(
        [](DATA_BLOB* input, DATA_BLOB* output) {
            return CryptUnprotectData(input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, output);
        },
        data);
}

}  // namespace qm::win32::dpapi
