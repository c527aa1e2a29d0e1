#include "held_files_windows.h"

namespace core::win32 {

namespace {

constexpr const char* kHeldElsewhere = "another program is using it";

// Whether another program has the file open without delete sharing: what
// keeps it from being renamed or deleted, and what Windows may report as a
// denied access.
bool held_elsewhere(const std::wstring& path) {
    const OwnedHandle probe(::CreateFileW(
        path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return !probe.valid() && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

bool open_may_be_held(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

bool may_be_held(DWORD error) { return open_may_be_held(error) || error == ERROR_ACCESS_DENIED; }

std::string reason_after_wait(DWORD error, std::initializer_list<std::wstring> files) {
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return kHeldElsewhere;
    if (error == ERROR_ACCESS_DENIED &&
        std::any_of(files.begin(), files.end(),
                    [](const std::wstring& f) { return held_elsewhere(f); }))
        return kHeldElsewhere;
    return system_message(error);
}

}  // namespace core::win32
