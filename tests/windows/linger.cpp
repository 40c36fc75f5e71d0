// linger MILLISECONDS MARKER: sleeps, then creates the file MARKER. Without arguments it ends
// at once, so its signed copies are harmless to start.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) return 0;
    Sleep(static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10)));
    HANDLE marker = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(marker);
    return 0;
}
