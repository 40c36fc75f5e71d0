#include "core/win32/error.hpp"

#include <cstdio>
#include <string>

#include "core/win32/windows.hpp"

namespace qm::win32 {

namespace {

std::string utf8_of(const wchar_t* text, int length) {
    if (length == 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

// Worded as the interpreter words it: the system's text without its closing line break and
// full stop, or "Windows Error 0x..." for a code the system has no text for.
std::string system_text(DWORD code) {
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    const LocalMemory<wchar_t> owned(text);
    if (length == 0 || !text) {
        char fallback[32];
        std::snprintf(fallback, sizeof fallback, "Windows Error 0x%lx", static_cast<unsigned long>(code));
        return fallback;
    }
    while (length > 0 && (text[length - 1] <= L' ' || text[length - 1] == L'.')) --length;
    return utf8_of(text, static_cast<int>(length));
}

}  // namespace

void throw_windows_error(unsigned long code) { throw WindowsError(code, system_text(code)); }

}  // namespace qm::win32
