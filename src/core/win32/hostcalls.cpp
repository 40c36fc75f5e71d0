#include "core/win32/hostcalls.hpp"

#include <cmath>
#include <cstring>

#include "core/win32/entry_points.hpp"
#include "core/win32/error.hpp"

namespace qm::win32 {

namespace {

constexpr DWORD kUiNone = 2;        // WTD_UI_NONE: Windows shows nothing
constexpr DWORD kRevokeNone = 0;    // WTD_REVOKE_NONE
constexpr DWORD kChoiceFile = 1;    // WTD_CHOICE_FILE
constexpr DWORD kStateVerify = 1;   // WTD_STATEACTION_VERIFY
constexpr DWORD kStateClose = 2;    // WTD_STATEACTION_CLOSE
constexpr DWORD kNameAttrType = 3;  // CERT_NAME_ATTR_TYPE
constexpr char kOrganizationOid[] = "2.5.4.10";
constexpr DWORD kNameBufferLength = 512;
constexpr DWORD kSystemFolderLength = 260;  // MAX_PATH
// SEE_MASK_NOCLOSEPROCESS (hProcess is left open for us) | SEE_MASK_NOASYNC (the start is
// complete when the call returns).
constexpr ULONG kRunMask = 0x40 | 0x100;

// A text that Windows reads up to its first NUL: one inside it would name something else.
std::wstring windows_text(std::wstring_view text, const char* what) {
    if (text.find(L'\0') != std::wstring_view::npos)
        throw std::invalid_argument(std::string(what) + " must not contain a NUL character.");
    return std::wstring(text);
}

HANDLE handle_of(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

// The last component by Windows' path rules: after the last separator, or after a drive.
std::wstring_view file_name_of(std::wstring_view path) {
    const std::size_t separator = path.find_last_of(L"\\/");
    if (separator != std::wstring_view::npos) return path.substr(separator + 1);
    if (path.size() >= 2 && path[1] == L':') return path.substr(2);
    return path;
}

std::wstring text_up_to_nul(const wchar_t* buffer, std::size_t length) {
    std::size_t end = 0;
    while (end < length && buffer[end] != L'\0') ++end;
    return std::wstring(buffer, end);
}

// The verification state lives from the verifying call to this closing one, made on every
// path out with the same structures.
class VerificationState {
public:
    VerificationState(const EntryPoints& calls, Guid& action, TrustData& data)
        : calls_(calls), action_(action), data_(data) {}
    VerificationState(const VerificationState&) = delete;
    VerificationState& operator=(const VerificationState&) = delete;
    ~VerificationState() {
        data_.dwStateAction = kStateClose;
        call(calls_.WinVerifyTrust, HWND{}, &action_, &data_);
    }

private:
    const EntryPoints& calls_;
    Guid& action_;
    TrustData& data_;
};

class ProcessHandle {
public:
    ProcessHandle(const EntryPoints& calls, HANDLE process) : calls_(calls), process_(process) {}
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle() { close_handle(reinterpret_cast<Handle>(process_), calls_); }

private:
    const EntryPoints& calls_;
    HANDLE process_;
};

}  // namespace

std::optional<std::wstring> signer_organization(std::wstring_view path, Handle handle, const EntryPoints& calls) {
    const std::wstring path_text = windows_text(path, "The path");
    Guid action = kVerifyV2;
    FileInfo info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = path_text.c_str();
    info.hFile = handle_of(handle);
    TrustData data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = kUiNone;
    data.fdwRevocationChecks = kRevokeNone;
    data.dwUnionChoice = kChoiceFile;
    data.pFile = &info;
    data.dwStateAction = kStateVerify;

    const LONG verdict = call(calls.WinVerifyTrust, HWND{}, &action, &data).value;
    const VerificationState state(calls, action, data);
    // Every refusal counts alike, whatever reason Windows gives.
    if (verdict != 0) return std::nullopt;
    void* provider = call(calls.WTHelperProvDataFromStateData, data.hWVTStateData).value;
    void* signer = provider
                       ? call(calls.WTHelperGetProvSignerFromChain, provider, DWORD{0}, BOOL{FALSE}, DWORD{0}).value
                       : nullptr;
    ProviderCert* cert = signer ? call(calls.WTHelperGetProvCertFromChain, signer, DWORD{0}).value : nullptr;
    if (!cert || !cert->pCert) return std::nullopt;
    wchar_t name[kNameBufferLength] = {};
    call(calls.CertGetNameStringW, cert->pCert, kNameAttrType, DWORD{0}, kOrganizationOid, name, kNameBufferLength);
    std::wstring organization = text_up_to_nul(name, kNameBufferLength);
    if (organization.empty()) return std::nullopt;
    return organization;
}

Handle open_locked(std::wstring_view path, const EntryPoints& calls) {
    const std::wstring path_text = windows_text(path, "The path");
    // Reading only, shared with readers only: no write or delete sharing, so nobody can write,
    // replace, rename or delete the file while the handle is open. OPEN_EXISTING creates nothing.
    const auto opened = call(calls.CreateFileW, path_text.c_str(), DWORD{GENERIC_READ}, DWORD{FILE_SHARE_READ},
                             static_cast<void*>(nullptr), DWORD{OPEN_EXISTING}, DWORD{FILE_ATTRIBUTE_NORMAL}, HANDLE{});
    if (!opened.value || opened.value == INVALID_HANDLE_VALUE) throw_windows_error(opened.error);
    return reinterpret_cast<Handle>(opened.value);
}

void close_handle(Handle handle, const EntryPoints& calls) { call(calls.CloseHandle, handle_of(handle)); }

std::wstring system_program(std::wstring_view name, const EntryPoints& calls) {
    const std::wstring bare = windows_text(name, "The program name");
    // Only a bare name stays inside the system folder: a drive, a separator or a step up
    // would join to a path elsewhere.
    if (bare.empty() || bare == L"." || bare == L".." || bare.find_first_of(L"\\/:") != std::wstring::npos)
        throw std::invalid_argument("The program name must be a bare file name.");
    wchar_t folder[kSystemFolderLength] = {};
    // Without the folder the name would stay bare, and Windows would look for it on PATH.
    const auto written = call(calls.GetSystemDirectoryW, folder, kSystemFolderLength);
    if (written.value == 0) throw_windows_error(written.error);
    if (written.value >= kSystemFolderLength) throw_windows_error(ERROR_INSUFFICIENT_BUFFER);
    std::wstring path = text_up_to_nul(folder, kSystemFolderLength);
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    return path + bare;
}

unsigned long wait_milliseconds(double timeout_seconds) {
    const double milliseconds = std::trunc(timeout_seconds * 1000.0);
    if (!(milliseconds >= 0.0 && milliseconds < 4294967296.0))
        throw std::invalid_argument("The time-out must be a number of seconds from 0 to 4294967.");
    return static_cast<unsigned long>(milliseconds);
}

std::uint32_t run_as_admin(std::wstring_view program, std::wstring_view parameters, double timeout_seconds,
                           const EntryPoints& calls) {
    const std::wstring program_text = windows_text(program, "The program");
    const std::wstring parameters_text = windows_text(parameters, "The parameters");
    const DWORD milliseconds = wait_milliseconds(timeout_seconds);
    ShellExecuteInfo info{};
    info.cbSize = sizeof info;
    info.fMask = kRunMask;
    info.lpVerb = L"runas";
    info.lpFile = program_text.c_str();
    info.lpParameters = parameters_text.c_str();
    info.nShow = SW_HIDE;

    const auto started = call(calls.ShellExecuteExW, &info);
    if (!started.value) {
        if (started.error == kErrorCancelled) throw Cancelled();
        throw_windows_error(started.error);
    }
    const ProcessHandle process(calls, info.hProcess);
    // The wait starts once the prompt is answered, so the user's time is not counted. Any
    // other answer than WAIT_OBJECT_0, a failed wait included, means the program did not end.
    if (call(calls.WaitForSingleObject, info.hProcess, milliseconds).value != WAIT_OBJECT_0)
        throw TimedOut(std::wstring(file_name_of(program_text)) + L" took too long.");
    DWORD code = 0;
    call(calls.GetExitCodeProcess, info.hProcess, &code);
    return code;
}

}  // namespace qm::win32
