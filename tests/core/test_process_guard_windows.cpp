// The process guard on Windows, seen from outside: once it ran, another
// program of the same user cannot open the process to read or write its
// memory, start a thread in it, take its handles or change its access list
// (what debuggers and crash-dump writers do), while what a task list needs
// is still granted; and a DLL in the working folder is not loaded by name.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/files/process_guard.h"
#include "helper_process_windows.h"
#include "job_test_support.h"

namespace {

// The other program's answer: "opened" or "refused <error>".
std::string reach(DWORD access) {
    wchar_t hex[16];
    std::swprintf(hex, 16, L"%lx", access);
    try {
        jobtest::HelperProcess other(L"reach_process.exe",
                                     std::to_wstring(::GetCurrentProcessId()) + L" " + hex);
        return other.next_line();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

const std::string kDenied = "refused " + std::to_string(ERROR_ACCESS_DENIED);

// Wine grants an object's owner the right to change its access list whatever
// the list says: it has no "owner rights" entries.
bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(WindowsProcessGuard, AnotherProgramCannotReachTheMemoryOnlyWhatATaskListNeeds) {
    core::guard_process();
    struct Case {
        const char* what;
        DWORD access;
    };
    const Case refused[] = {
        {"reading its memory", PROCESS_VM_READ},
        {"a crash dump", PROCESS_VM_READ | PROCESS_QUERY_INFORMATION},
        {"writing its memory", PROCESS_VM_WRITE | PROCESS_VM_OPERATION},
        {"a thread of its own in it", PROCESS_CREATE_THREAD},
        {"its handles", PROCESS_DUP_HANDLE},
        {"changing its access list", WRITE_DAC},
    };
    for (const Case& c : refused) {
        if (c.access == WRITE_DAC && under_wine()) continue;
        EXPECT_EQ(reach(c.access), kDenied) << c.what;
    }
    EXPECT_EQ(reach(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE), "opened");
}

TEST(WindowsProcessGuard, ADllInTheWorkingFolderIsNotLoadedByName) {
    core::guard_process();
    jobtest::JobFolder folder;
    const std::filesystem::path copy = jobtest::wide_path(folder.path("cwd_probe.dll"));
    std::filesystem::copy_file(jobtest::own_folder() / L"probe_library.dll", copy);
    wchar_t before[MAX_PATH];
    ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, before), 0u);
    ASSERT_TRUE(::SetCurrentDirectoryW(jobtest::wide_path(folder.dir()).c_str()));
    const HMODULE by_name = ::LoadLibraryW(L"cwd_probe.dll");
    const DWORD error = ::GetLastError();
    const HMODULE by_path = ::LoadLibraryW(copy.c_str());
    ::SetCurrentDirectoryW(before);
    EXPECT_EQ(by_name, nullptr) << "loaded from the working folder";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_NE(by_path, nullptr) << "the probe is no DLL that loads at all";
    if (by_name != nullptr) ::FreeLibrary(by_name);
    if (by_path != nullptr) ::FreeLibrary(by_path);
}

}  // namespace
