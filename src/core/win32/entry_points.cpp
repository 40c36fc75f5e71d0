#include "core/win32/entry_points.hpp"

#include "core/win32/error.hpp"

namespace qm::win32 {

namespace {

// From the system folder only, never from the program's folder or PATH.
HMODULE system_library(const wchar_t* name) {
    HMODULE library = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library) throw_windows_error(GetLastError());
    return library;
}

template <class Function>
void look_up(Function& slot, HMODULE library, const char* name) {
    FARPROC found = GetProcAddress(library, name);
    if (!found) throw_windows_error(GetLastError());
    // Through the one function type that converts to every other without a warning.
    slot = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

EntryPoints load_entry_points() {
    EntryPoints calls{};
    HMODULE kernel = system_library(L"kernel32.dll");
    look_up(calls.CreateFileW, kernel, "CreateFileW");
    look_up(calls.CloseHandle, kernel, "CloseHandle");
    look_up(calls.GetSystemDirectoryW, kernel, "GetSystemDirectoryW");
    look_up(calls.WaitForSingleObject, kernel, "WaitForSingleObject");
    look_up(calls.GetExitCodeProcess, kernel, "GetExitCodeProcess");
    HMODULE shell = system_library(L"shell32.dll");
    look_up(calls.ShellExecuteExW, shell, "ShellExecuteExW");
    HMODULE wintrust = system_library(L"wintrust.dll");
    look_up(calls.WinVerifyTrust, wintrust, "WinVerifyTrust");
    look_up(calls.WTHelperProvDataFromStateData, wintrust, "WTHelperProvDataFromStateData");
    look_up(calls.WTHelperGetProvSignerFromChain, wintrust, "WTHelperGetProvSignerFromChain");
    look_up(calls.WTHelperGetProvCertFromChain, wintrust, "WTHelperGetProvCertFromChain");
    HMODULE crypt = system_library(L"crypt32.dll");
    look_up(calls.CertGetNameStringW, crypt, "CertGetNameStringW");
    return calls;
}

}  // namespace

const EntryPoints& system_entry_points() {
    // A failed load throws out of the initialisation, so the next call tries again.
    static const EntryPoints calls = load_entry_points();
    return calls;
}

}  // namespace qm::win32
