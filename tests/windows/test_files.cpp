// Files held locked and the system folder, against Wine's own file system.
#include <string>

#include "core/win32/entry_points.hpp"
#include "core/win32/hostcalls.hpp"
#include "support.hpp"

namespace qm::win32 {
namespace {

using testing::open_error;
using testing::TempFolder;
using testing::windows_code;
using testing::write_file;
using testing::fs::path;

constexpr DWORD kSharingViolation = 32;
// The other side shares everything, so a refusal can come only from what the locked handle does
// not share, not from the attempt's own terms.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST(OpenLocked, FailuresCarryWindowsCodeAndCreateNothing) {
    TempFolder folder;
    const path missing = folder / L"missing.msi";
    EXPECT_EQ(windows_code([&] { open_locked(missing.wstring()); }), 2u);
    EXPECT_FALSE(testing::fs::exists(missing));
    // `.` names the folder itself: it exists, but is no file to open.
    EXPECT_EQ(windows_code([&] { open_locked((folder / L".").wstring()); }), 5u);
}

// The explicit length 3 keeps the NUL and the `b`; from the bare literal the string would end at
// `a`.
TEST(OpenLocked, APathWithANulIsRefused) { EXPECT_THROW(open_locked(std::wstring(L"a\0b", 3)), std::invalid_argument); }

// Something another program tries on the file: the Windows code it meets, 0 for success.
struct Attempt {
    const char* name;
    // A plain function pointer: the rows' lambdas capture nothing and so convert to it. The path
    // comes in at the call because each test has a folder of its own.
    DWORD (*run)(const path&);
    DWORD while_locked;
};

// An installer file in a folder of its own.
template <class Row>
class WithInstaller : public ::testing::TestWithParam<Row> {
protected:
    // The body runs after the members are initialised in their declared order, so `folder` must
    // stay above `file`, whose path is built from it.
    WithInstaller() { write_file(file, "installer"); }
    TempFolder folder;
    const path file = folder / L"installer.msi";
};

class WhileLocked : public WithInstaller<Attempt> {};

TEST_P(WhileLocked, OthersMayOnlyReadUntilTheHandleIsClosed) {
    const Handle handle = open_locked(file.wstring());
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(GetParam().run(file), GetParam().while_locked);
    close_handle(handle);
    // The same attempt now succeeds, which ties the earlier refusal to the open handle. Rows that
    // delete or move the file do it here, each in its own folder.
    EXPECT_EQ(GetParam().run(file), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Wine, WhileLocked,
    ::testing::Values(
        Attempt{"SharedReader", [](const path& p) { return open_error(p, GENERIC_READ, FILE_SHARE_READ); }, 0},
        Attempt{"Writer", [](const path& p) { return open_error(p, GENERIC_WRITE, kShareAll); }, kSharingViolation},
        Attempt{"Deleter", [](const path& p) { return open_error(p, DELETE, kShareAll); }, kSharingViolation},
        Attempt{"DeleteFile", [](const path& p) { return DeleteFileW(p.c_str()) ? DWORD{0} : GetLastError(); },
                kSharingViolation},
        Attempt{"MoveFile",
                [](const path& p) {
                    // The new name stays in the TempFolder and goes away with it.
                    return MoveFileW(p.c_str(), (p.wstring() + L".moved").c_str()) ? DWORD{0} : GetLastError();
                },
                kSharingViolation}),
    testing::row_name<Attempt>);

// A file someone else holds open in a way that excludes a reader that shares only reading.
struct Holder {
    const char* name;
    DWORD access;
    DWORD sharing;
};

class HeldElsewhere : public WithInstaller<Holder> {};

TEST_P(HeldElsewhere, IsASharingViolation) {
    HANDLE other = CreateFileW(file.c_str(), GetParam().access, GetParam().sharing, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    // The Writer row shares everything, yet its write access clashes with open_locked, which does
    // not share writing; the ExclusiveReader row shares nothing, so even reading is refused.
    EXPECT_EQ(windows_code([&] { open_locked(file.wstring()); }), kSharingViolation);
    // Closed before the fixture removes the folder: Windows does not delete a file held open
    // without delete sharing, and TempFolder ignores the failure.
    CloseHandle(other);
}

INSTANTIATE_TEST_SUITE_P(Wine, HeldElsewhere,
                         ::testing::Values(Holder{"Writer", GENERIC_WRITE, kShareAll},
                                           Holder{"ExclusiveReader", GENERIC_READ, 0}),
                         testing::row_name<Holder>);

TEST(CloseHandle, NullIsQuiet) { EXPECT_NO_THROW(close_handle(0)); }

TEST(SystemProgram, IsInTheSystemFolder) {
    wchar_t folder[MAX_PATH] = {};
    GetSystemDirectoryW(folder, MAX_PATH);
    const std::wstring cmd = system_program(L"cmd.exe");
    EXPECT_EQ(cmd, std::wstring(folder) + L"\\cmd.exe");
    EXPECT_NE(GetFileAttributesW(cmd.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(SystemProgram, RefusesAnythingButABareName) {
    // Beyond the plain separators, `C:cmd.exe` is relative to a drive's current folder without any
    // slash, and `.` and `..` name folders.
    for (const wchar_t* name : {L"", L".", L"..", L"..\\cmd.exe", L"C:\\evil\\cmd.exe", L"C:cmd.exe", L"sub/cmd.exe"})
        EXPECT_THROW(system_program(name), std::invalid_argument) << testing::fs::path(name).string();
}

// Windows calls failing in ways Wine does not produce here. The code a call leaves is the one
// reported, taken before anything else (wording the message, say) could replace it; and
// system_program never gives a bare name, which Windows would look for on PATH.
HANDLE WINAPI invalid_handle(LPCWSTR, DWORD, DWORD, void*, DWORD, DWORD, HANDLE) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
}
HANDLE WINAPI null_handle(LPCWSTR, DWORD, DWORD, void*, DWORD, DWORD, HANDLE) {
    // CreateFileW reports failure as INVALID_HANDLE_VALUE; open_locked is expected to take null as
    // a failure too.
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}
UINT WINAPI folder_unknown(LPWSTR, UINT) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
}
// A result larger than the buffer is how GetSystemDirectoryW reports the room it needs; 300 is
// past MAX_PATH, 260. No error code is set here, so the expected ERROR_INSUFFICIENT_BUFFER has to
// come from system_program itself.
UINT WINAPI folder_too_long(LPWSTR, UINT) { return 300; }

// Brings both calls to the one signature of FailedCall::run. The path need not exist, as the rows
// that use it replace CreateFileW.
void open_installer(const EntryPoints& calls) { open_locked(L"C:\\installer.msi", calls); }
void find_cmd(const EntryPoints& calls) { system_program(L"cmd.exe", calls); }

struct FailedCall {
    const char* name;
    void (*replace)(EntryPoints&);
    void (*run)(const EntryPoints&);
    unsigned long code;
};

class FailedCalls : public ::testing::TestWithParam<FailedCall> {};

TEST_P(FailedCalls, RaiseTheCodeTheCallLeft) {
    EntryPoints calls = system_entry_points();
    GetParam().replace(calls);
    EXPECT_EQ(windows_code([&] { GetParam().run(calls); }), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedCalls,
    ::testing::Values(FailedCall{"InvalidHandle", [](EntryPoints& c) { c.CreateFileW = invalid_handle; },
                                 open_installer, ERROR_ACCESS_DENIED},
                      FailedCall{"NullHandle", [](EntryPoints& c) { c.CreateFileW = null_handle; }, open_installer,
                                 ERROR_INVALID_HANDLE},
                      FailedCall{"SystemFolderUnknown", [](EntryPoints& c) { c.GetSystemDirectoryW = folder_unknown; },
                                 find_cmd, ERROR_ACCESS_DENIED},
                      FailedCall{"SystemFolderTooLong", [](EntryPoints& c) { c.GetSystemDirectoryW = folder_too_long; },
                                 find_cmd, ERROR_INSUFFICIENT_BUFFER}),
    testing::row_name<FailedCall>);

}  // namespace
}  // namespace qm::win32
