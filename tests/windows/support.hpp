#pragma once
// What the Windows tests share: the samples beside the test program, a folder of their own,
// files made and tried from the outside.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/common/errors.hpp"
#include "core/win32/windows.hpp"

namespace qm::win32::testing {

namespace fs = std::filesystem;

// A file that the build put beside the test program.
inline fs::path beside_tests(const wchar_t* name) {
    wchar_t program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    return fs::path(program).parent_path() / name;
}

// A fresh folder for one test, removed with everything in it afterwards.
class TempFolder {
public:
    TempFolder() {
        static unsigned serial = 0;
        path_ = fs::temp_directory_path() /
                (L"qm-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial));
        fs::create_directories(path_);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    fs::path operator/(const wchar_t* name) const { return path_ / name; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The error of opening `path` from the outside (0 when it opened; the handle is closed again).
inline DWORD open_error(const fs::path& path, DWORD access, DWORD sharing) {
    HANDLE other = CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(other);
    return 0;
}

// Names a parametrised test by its row's `name`.
template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row>& row) {
    return row.param.name;
}

// The code of the WindowsError that `action` throws; 0 when it throws none.
template <class Action>
unsigned long windows_code(Action&& action) {
    try {
        action();
    } catch (const WindowsError& e) {
        return e.code;
    }
    return 0;
}

}  // namespace qm::win32::testing
