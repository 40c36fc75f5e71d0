#pragma once
// The Windows functions the host calls go through, and the structures they take.
//
// The structures are laid out here, field for field, as the 64-bit Windows build lays out its
// own: mingw's WINTRUST_DATA ends before pSignatureSettings (80 bytes instead of 88), and
// wintrust reads that field when cbStruct says 88, so the toolchain's definitions won't do.
// The functions are looked up by name in the system's own libraries and called through tables,
// so that a test can put a failing function in place of a real one: one table for the host
// calls, one for the data protection, whose module needs nothing else of Windows.
#include <cstddef>
#include <initializer_list>

#include "core/win32/windows.hpp"

namespace qm::win32 {

struct Guid {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};

// WINTRUST_FILE_INFO
struct FileInfo {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    void* pgKnownSubject;
};

// WINTRUST_DATA; pFile stands for Windows' union of choice pointers.
struct TrustData {
    DWORD cbStruct;
    void* pPolicyCallbackData;
    void* pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    FileInfo* pFile;
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    LPCWSTR pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
    void* pSignatureSettings;
};

// The head of CRYPT_PROVIDER_CERT: only the certificate is read.
struct ProviderCert {
    DWORD cbStruct;
    void* pCert;  // PCCERT_CONTEXT
};

// SHELLEXECUTEINFOW; hIconOrMonitor stands for Windows' union of an icon and a monitor.
struct ShellExecuteInfo {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void* lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    HANDLE hIconOrMonitor;
    HANDLE hProcess;
};

// DATA_BLOB, which the data protection takes and gives.
struct Blob {
    DWORD cbData;
    BYTE* pbData;
};

// The size of each structure and the offsets of its fields after the first, in order.
constexpr bool laid_out(std::size_t size, std::size_t expected_size, std::initializer_list<std::size_t> offsets,
                        std::initializer_list<std::size_t> expected_offsets) {
    if (size != expected_size || offsets.size() != expected_offsets.size()) return false;
    for (auto at = offsets.begin(), expected = expected_offsets.begin(); at != offsets.end(); ++at, ++expected)
        if (*at != *expected) return false;
    return true;
}

static_assert(sizeof(Guid) == 16);
static_assert(laid_out(sizeof(Blob), 16, {offsetof(Blob, pbData)}, {8}));
static_assert(laid_out(sizeof(FileInfo), 32,
                       {offsetof(FileInfo, pcwszFilePath), offsetof(FileInfo, hFile),
                        offsetof(FileInfo, pgKnownSubject)},
                       {8, 16, 24}));
static_assert(laid_out(sizeof(TrustData), 88,
                       {offsetof(TrustData, pPolicyCallbackData), offsetof(TrustData, pSIPClientData),
                        offsetof(TrustData, dwUIChoice), offsetof(TrustData, fdwRevocationChecks),
                        offsetof(TrustData, dwUnionChoice), offsetof(TrustData, pFile),
                        offsetof(TrustData, dwStateAction), offsetof(TrustData, hWVTStateData),
                        offsetof(TrustData, pwszURLReference), offsetof(TrustData, dwProvFlags),
                        offsetof(TrustData, dwUIContext), offsetof(TrustData, pSignatureSettings)},
                       {8, 16, 24, 28, 32, 40, 48, 56, 64, 72, 76, 80}));
static_assert(laid_out(sizeof(ProviderCert), 16, {offsetof(ProviderCert, pCert)}, {8}));
static_assert(laid_out(sizeof(ShellExecuteInfo), 112,
                       {offsetof(ShellExecuteInfo, fMask), offsetof(ShellExecuteInfo, hwnd),
                        offsetof(ShellExecuteInfo, lpVerb), offsetof(ShellExecuteInfo, lpFile),
                        offsetof(ShellExecuteInfo, lpParameters), offsetof(ShellExecuteInfo, lpDirectory),
                        offsetof(ShellExecuteInfo, nShow), offsetof(ShellExecuteInfo, hInstApp),
                        offsetof(ShellExecuteInfo, lpIDList), offsetof(ShellExecuteInfo, lpClass),
                        offsetof(ShellExecuteInfo, hkeyClass), offsetof(ShellExecuteInfo, dwHotKey),
                        offsetof(ShellExecuteInfo, hIconOrMonitor), offsetof(ShellExecuteInfo, hProcess)},
                       {4, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104}));

// WINTRUST_ACTION_GENERIC_VERIFY_V2, {00AAC56B-CD44-11D0-8CC2-00C04FC295EE}
inline constexpr Guid kVerifyV2 = {0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

struct EntryPoints {
    // kernel32
    HANDLE(WINAPI* CreateFileW)(LPCWSTR, DWORD, DWORD, void*, DWORD, DWORD, HANDLE);
    BOOL(WINAPI* CloseHandle)(HANDLE);
    UINT(WINAPI* GetSystemDirectoryW)(LPWSTR, UINT);
    DWORD(WINAPI* WaitForSingleObject)(HANDLE, DWORD);
    BOOL(WINAPI* GetExitCodeProcess)(HANDLE, DWORD*);
    // shell32
    BOOL(WINAPI* ShellExecuteExW)(ShellExecuteInfo*);
    // wintrust
    LONG(WINAPI* WinVerifyTrust)(HWND, Guid*, TrustData*);
    void*(WINAPI* WTHelperProvDataFromStateData)(HANDLE);
    void*(WINAPI* WTHelperGetProvSignerFromChain)(void*, DWORD, BOOL, DWORD);
    ProviderCert*(WINAPI* WTHelperGetProvCertFromChain)(void*, DWORD);
    // crypt32
    DWORD(WINAPI* CertGetNameStringW)(void*, DWORD, DWORD, const char*, LPWSTR, DWORD);
};

// The system's own functions, looked up in kernel32, shell32, wintrust and crypt32 from the
// system folder on first use. Throws WindowsError when a library or a function is missing.
const EntryPoints& system_entry_points();

// crypt32's data protection (DPAPI). The prompt structure, never passed, is an untyped pointer.
struct DpapiEntryPoints {
    BOOL(WINAPI* CryptProtectData)(Blob*, LPCWSTR, Blob*, void*, void*, DWORD, Blob*);
    BOOL(WINAPI* CryptUnprotectData)(Blob*, LPWSTR*, Blob*, void*, void*, DWORD, Blob*);
};

// The system's own, looked up in crypt32 from the system folder on first use. Throws
// WindowsError when the library or a function is missing.
const DpapiEntryPoints& system_dpapi_entry_points();

// What a call through the table gave, with the thread's last-error value taken right after it,
// before any other call can replace it.
template <class Result>
struct Outcome {
    Result value;
    DWORD error;
};

template <class Result, class... Params, class... Args>
Outcome<Result> call(Result(WINAPI* function)(Params...), Args... args) {
    Result value = function(args...);
    const DWORD error = GetLastError();
    return {value, error};
}

}  // namespace qm::win32
