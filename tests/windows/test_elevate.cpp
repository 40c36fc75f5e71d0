// Programs run as administrator. Wine starts "runas" programs without a prompt, so the user's
// answer, and Windows leaving no process handle, come through the table.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/win32/entry_points.hpp"
#include "core/win32/hostcalls.hpp"
#include "support.hpp"

namespace qm::win32 {
namespace {

using testing::beside_tests;
using testing::TempFolder;
using testing::windows_code;

// What ShellExecuteExW was given, and the handles waited on and closed afterwards.
struct Started {
    // The copied `info` keeps the caller's string pointers, which may not outlive the call, so the
    // three texts are copied into strings of their own.
    ShellExecuteInfo info;
    std::wstring verb, file, parameters;
};
// The replacements below are plain functions without state of their own, so they share these
// globals. RunAsAdmin::SetUp empties the three vectors but leaves `refusal` and `stand_in` alone,
// so a test that uses either sets it first.
std::vector<Started> starts;
std::vector<std::pair<HANDLE, DWORD>> waits;
std::vector<HANDLE> closed;
DWORD refusal = 0;          // the code a refusing ShellExecuteExW leaves
HANDLE stand_in = nullptr;  // the process handle a starting stand-in leaves

void record_start(const ShellExecuteInfo* info) {
    starts.push_back({*info, info->lpVerb, info->lpFile, info->lpParameters});
}
BOOL WINAPI recording_start(ShellExecuteInfo* info) {
    record_start(info);
    const BOOL started = system_entry_points().ShellExecuteExW(info);
    // The record is changed between the real call and the return, so the error code is kept and
    // put back: run_as_admin must see the one ShellExecuteExW left.
    const DWORD error = GetLastError();
    // The handle exists only after the real call, while the record was made before it; without
    // this copy expect_waited_and_closed would compare against the old value.
    starts.back().info.hProcess = info->hProcess;
    SetLastError(error);
    return started;
}
BOOL WINAPI refusing_start(ShellExecuteInfo* info) {
    record_start(info);
    SetLastError(refusal);
    return FALSE;
}
BOOL WINAPI stand_in_start(ShellExecuteInfo* info) {
    // Set before recording, so the record already holds the handle and needs no later copy as in
    // recording_start.
    info->hProcess = stand_in;
    record_start(info);
    return TRUE;
}
DWORD WINAPI recording_wait(HANDLE handle, DWORD milliseconds) {
    waits.emplace_back(handle, milliseconds);
    return system_entry_points().WaitForSingleObject(handle, milliseconds);
}
BOOL WINAPI recording_close(HANDLE handle) {
    closed.push_back(handle);
    return system_entry_points().CloseHandle(handle);
}

class RunAsAdmin : public ::testing::Test {
protected:
    void SetUp() override {
        starts.clear();
        waits.clear();
        closed.clear();
        calls.ShellExecuteExW = recording_start;
        calls.WaitForSingleObject = recording_wait;
        calls.CloseHandle = recording_close;
    }

    // The one program started was waited on and its handle closed.
    void expect_waited_and_closed(DWORD milliseconds) {
        ASSERT_EQ(starts.size(), 1u);
        const HANDLE process = starts[0].info.hProcess;
        ASSERT_EQ(waits.size(), 1u);
        EXPECT_EQ(waits[0], std::make_pair(process, milliseconds));
        // Comparing the whole vector also catches a second close, or the close of some other
        // handle.
        EXPECT_EQ(closed, std::vector<HANDLE>{process});
    }

    // A copy for each test, so replacing an entry touches neither the system's table nor the next
    // test.
    EntryPoints calls = system_entry_points();
    const std::wstring cmd = system_program(L"cmd.exe");
};

struct Exit {
    const wchar_t* parameters;
    std::uint32_t code;
};

class ExitCodes : public RunAsAdmin, public ::testing::WithParamInterface<Exit> {};

TEST_P(ExitCodes, ComeBackWholeAsUnsigned32Bits) {
    EXPECT_EQ(run_as_admin(cmd, GetParam().parameters, 60, calls), GetParam().code);
    expect_waited_and_closed(60000);
    const Started& seen = starts[0];
    EXPECT_EQ(seen.info.cbSize, 112u);
    EXPECT_EQ(seen.info.fMask, 0x140u);
    EXPECT_EQ(seen.verb, L"runas");
    EXPECT_EQ(seen.file, cmd);
    EXPECT_EQ(seen.parameters, GetParam().parameters);
    EXPECT_EQ(seen.info.nShow, 0);  // SW_HIDE
    EXPECT_EQ(seen.info.hwnd, nullptr);
    EXPECT_EQ(seen.info.lpDirectory, nullptr);
    EXPECT_EQ(seen.info.lpClass, nullptr);
    EXPECT_EQ(seen.info.dwHotKey, 0u);
}

// A negative exit code keeps its 32 bits and is read as unsigned: -1 becomes 4294967296 - 1 =
// 4294967295, and -2147483648 becomes 2147483648.
INSTANTIATE_TEST_SUITE_P(Wine, ExitCodes,
                         ::testing::Values(Exit{L"/c exit 0", 0}, Exit{L"/c exit 3", 3},
                                           Exit{L"/c exit -1", 4294967295u},
                                           Exit{L"/c exit -2147483648", 2147483648u}));

bool marker_exists(const testing::fs::path& file) {
    return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
}

class OutlivesItsTimeout : public RunAsAdmin, public ::testing::WithParamInterface<double> {};

TEST_P(OutlivesItsTimeout, IsATimeoutAndKeepsRunningWithItsHandleClosed) {
    TempFolder folder;
    const auto marker = folder / L"ended";
    const std::wstring program = beside_tests(L"linger.exe").wstring();
    try {
        // Four seconds: far longer than the wait, also on a loaded machine.
        run_as_admin(program, L"4000 \"" + marker.wstring() + L"\"", GetParam(), calls);
        ADD_FAILURE() << "no time-out";
    } catch (const TimedOut& e) {
        EXPECT_EQ(e.message, L"linger.exe took too long.");
    }
    expect_waited_and_closed(static_cast<DWORD>(GetParam() * 1000));
    EXPECT_FALSE(marker_exists(marker));
    // At most 200 pauses of 100 ms, about 20 seconds, for a marker due after four. Waiting here
    // also keeps the TempFolder in place until linger.exe has written into it.
    for (int tries = 0; tries < 200 && !marker_exists(marker); ++tries) Sleep(100);
    EXPECT_TRUE(marker_exists(marker)) << "the program was stopped";
}

INSTANTIATE_TEST_SUITE_P(Wine, OutlivesItsTimeout, ::testing::Values(0.0, 0.2));

TEST_F(RunAsAdmin, AMissingProgramIsAWindowsErrorNotCancelled) {
    // Wine says 1400 here where Windows says 2; either way it is Windows' own code.
    const std::wstring missing = system_program(L"no-such-program.exe");
    const unsigned long code = windows_code([&] { run_as_admin(missing, L"", 5, calls); });
    EXPECT_NE(code, kErrorCancelled);
    EXPECT_NE(code, 0u);
    EXPECT_TRUE(waits.empty());
    EXPECT_TRUE(closed.empty());
}

TEST_F(RunAsAdmin, DecliningIsCancelledAndAnyOtherRefusalItsCode) {
    calls.ShellExecuteExW = refusing_start;
    refusal = kErrorCancelled;
    EXPECT_THROW(run_as_admin(cmd, L"/c exit 0", 5, calls), Cancelled);
    refusal = ERROR_ACCESS_DENIED;
    EXPECT_EQ(windows_code([&] { run_as_admin(cmd, L"/c exit 0", 5, calls); }), DWORD{ERROR_ACCESS_DENIED});
    EXPECT_EQ(starts.size(), 2u);
    EXPECT_TRUE(waits.empty());
    EXPECT_TRUE(closed.empty());
}

// With no process handle the wait fails at once, which counts as the program not ending;
// the message names the program's file name by Windows' path rules.
struct Named {
    const wchar_t* program;
    const wchar_t* message;
};

class NoProcessHandle : public RunAsAdmin, public ::testing::WithParamInterface<Named> {};

TEST_P(NoProcessHandle, IsATimeoutNamingTheProgram) {
    calls.ShellExecuteExW = stand_in_start;
    stand_in = nullptr;
    try {
        run_as_admin(GetParam().program, L"", 5, calls);
        ADD_FAILURE() << "no time-out";
    } catch (const TimedOut& e) {
        EXPECT_EQ(e.message, GetParam().message);
    }
    // Both calls are expected even with a null handle: `waits` holds one pair of null and 5000,
    // `closed` one null.
    expect_waited_and_closed(5000);
}

// The name starts after the last separator of either kind, or after the drive's colon:
// `C:setup.exe` has no slash and still gives `setup.exe`.
INSTANTIATE_TEST_SUITE_P(Table, NoProcessHandle,
                         ::testing::Values(Named{L"C:\\windows\\system32\\msiexec.exe", L"msiexec.exe took too long."},
                                           Named{L"C:/windows/system32/cmd.exe", L"cmd.exe took too long."},
                                           Named{L"C:setup.exe", L"setup.exe took too long."},
                                           Named{L"setup.exe", L"setup.exe took too long."}));

TEST_F(RunAsAdmin, TheTimeoutIsWaitedInTruncatedMilliseconds) {
    calls.ShellExecuteExW = stand_in_start;
    stand_in = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // already signalled: "ended"
    ASSERT_NE(stand_in, nullptr);
    // An event has no exit code, and 0 is expected for it. The close goes through recording_close
    // to the real CloseHandle, so the test must not close the event again.
    EXPECT_EQ(run_as_admin(cmd, L"", 2.0009, calls), 0u);
    expect_waited_and_closed(2000);
}

TEST(WaitMilliseconds, TruncatesTowardZero) {
    // The fraction of a millisecond is dropped, not rounded: 0.0009 s is 0.9 ms and gives 0. The
    // last row, 4294967294.9 ms, gives 4294967294, one below INFINITE, which would wait without
    // end.
    for (auto [seconds, milliseconds] : {std::pair{2.0009, 2000ul}, std::pair{0.0, 0ul}, std::pair{0.0009, 0ul},
                                         std::pair{1.5, 1500ul}, std::pair{4294967.2949, 4294967294ul}})
        EXPECT_EQ(wait_milliseconds(seconds), milliseconds) << seconds;
}

TEST_F(RunAsAdmin, BadArgumentsAreRefusedBeforeAnythingStarts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // -0.001 s is a whole millisecond below zero, so truncation would not hide it; 4294967.296 s
    // is 4294967296 ms, one more than a DWORD holds.
    for (double timeout : {-1.0, -0.001, nan, inf, 4294967.296})
        EXPECT_THROW(run_as_admin(cmd, L"/c exit 0", timeout, calls), std::invalid_argument) << timeout;
    EXPECT_THROW(run_as_admin(cmd + std::wstring(1, L'\0'), L"", 5, calls), std::invalid_argument);
    // The length is passed because a constructor taking only the pointer would stop at the NUL: 2
    // + 1 + 4 = 7 characters.
    EXPECT_THROW(run_as_admin(cmd, std::wstring(L"/c\0exit", 7), 5, calls), std::invalid_argument);
    EXPECT_TRUE(starts.empty());
}

}  // namespace
}  // namespace qm::win32
