// Windows codes worded as the interpreter words them.
#include <string>

#include "core/win32/error.hpp"
#include "support.hpp"

namespace qm::win32 {
namespace {

// Checks on the way that the code survives the throw; an empty result also stands for nothing
// thrown.
std::string text_of(unsigned long code) {
    try {
        throw_windows_error(code);
    } catch (const WindowsError& e) {
        EXPECT_EQ(e.code, code);
        return e.what();
    }
    return {};
}

TEST(WindowsError, IsTheSystemsTextWithoutItsClosingBreakAndStop) {
    for (unsigned long code : {2ul, 5ul, 32ul, 13ul}) {
        const std::string text = text_of(code);
        ASSERT_FALSE(text.empty()) << code;
        EXPECT_NE(text.back(), '.') << text;
        // Without the cast, a byte above 127 in a non-ASCII message could be negative as a char
        // and would compare below the space.
        EXPECT_GT(static_cast<unsigned char>(text.back()), ' ') << text;
    }
}

TEST(WindowsError, ACodeWithoutTextIsNamedInHex) { EXPECT_EQ(text_of(0xDEADBEEFul), "Windows Error 0xdeadbeef"); }

}  // namespace
}  // namespace qm::win32
