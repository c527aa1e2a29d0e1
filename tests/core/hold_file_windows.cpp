// Another program holding a file, as a virus scanner, the search indexer or a
// sync client does for a moment: a handle without delete sharing, so that
// nobody can rename or delete the file meanwhile.
//
//     hold_file <path> <milliseconds> [exclusive]
//
// exclusive: no sharing at all, as a scanner that reads a file just saved
// may hold it, so that nobody else can even open it for reading.
// Prints "held" once the handle is open, or "refused <error>" if the system
// did not grant it, then keeps it for the given time and exits.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

void say(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    const bool exclusive = count == 4 && std::wcscmp(arguments[3], L"exclusive") == 0;
    if (arguments == nullptr || (count != 3 && !exclusive)) {
        say("usage: hold_file <path> <milliseconds> [exclusive]\n");
        return 64;
    }
    const DWORD milliseconds = static_cast<DWORD>(std::wcstoul(arguments[2], nullptr, 10));
    const DWORD sharing = exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;  // never delete
    const HANDLE file = ::CreateFileW(arguments[1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        char line[64];
        std::snprintf(line, sizeof line, "refused %lu\n", ::GetLastError());
        say(line);
        return 2;
    }
    say("held\n");
    ::Sleep(milliseconds);
    ::CloseHandle(file);
    return 0;
}
