#include "core/win32/entry_points.hpp"

#include <utility>

#include "core/win32/error.hpp"

namespace qm::win32 {

namespace {

// From the system folder only, never from the program's folder or PATH.
HMODULE system_library(const wchar_t* name) {
    HMODULE library = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library) throw_windows_error(GetLastError());
    return library;
}

void look_up(HMODULE) {}

// Each slot gets the function of its name in `library`.
template <class Function, class... More>
void look_up(HMODULE library, Function& slot, const char* name, More&&... more) {
    FARPROC found = GetProcAddress(library, name);
    if (!found) throw_windows_error(GetLastError());
    // Through the one function type that converts to every other without a warning.
    slot = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
    look_up(library, std::forward<More>(more)...);
}

// A slot of the table and the name it is looked up by, which is the slot's own.
#define QM_BY_NAME(function) calls.function, #function

EntryPoints load_entry_points() {
    EntryPoints calls{};
    look_up(system_library(L"kernel32.dll"), QM_BY_NAME(CreateFileW), QM_BY_NAME(CloseHandle),
            QM_BY_NAME(GetSystemDirectoryW), QM_BY_NAME(WaitForSingleObject), QM_BY_NAME(GetExitCodeProcess));
    look_up(system_library(L"shell32.dll"), QM_BY_NAME(ShellExecuteExW));
    look_up(system_library(L"wintrust.dll"), QM_BY_NAME(WinVerifyTrust), QM_BY_NAME(WTHelperProvDataFromStateData),
            QM_BY_NAME(WTHelperGetProvSignerFromChain), QM_BY_NAME(WTHelperGetProvCertFromChain));
    look_up(system_library(L"crypt32.dll"), QM_BY_NAME(CertGetNameStringW));
    return calls;
}

DpapiEntryPoints load_dpapi_entry_points() {
    DpapiEntryPoints calls{};
    look_up(system_library(L"crypt32.dll"), QM_BY_NAME(CryptProtectData), QM_BY_NAME(CryptUnprotectData));
    return calls;
}

#undef QM_BY_NAME

}  // namespace

// A failed load throws out of the initialisation, so the next call tries again.
const EntryPoints& system_entry_points() {
    static const EntryPoints calls = load_entry_points();
    return calls;
}

const DpapiEntryPoints& system_dpapi_entry_points() {
    static const DpapiEntryPoints calls = load_dpapi_entry_points();
    return calls;
}

}  // namespace qm::win32
