// Another program that tries to open a process, as a debugger, a memory
// reader or a crash-dump writer would.
//
//     reach_process <pid> <access, in hex>
//
// Prints "opened" if the system granted a handle with that access, else
// "refused <error>".
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>

int main() {
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (arguments == nullptr || count != 3) {
        std::puts("usage: reach_process <pid> <access, in hex>");
        return 64;
    }
    const DWORD pid = static_cast<DWORD>(std::wcstoul(arguments[1], nullptr, 10));
    const DWORD access = static_cast<DWORD>(std::wcstoul(arguments[2], nullptr, 16));
    const HANDLE process = ::OpenProcess(access, FALSE, pid);
    if (process == nullptr) {
        std::printf("refused %lu\n", ::GetLastError());
        return 0;
    }
    ::CloseHandle(process);
    std::puts("opened");
    return 0;
}
