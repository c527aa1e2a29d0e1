// The process's own access list: every process, this user's included,
// is denied what reads, writes or steers its memory and handles (what a
// debugger or a crash-dump writer opens it with); the rights that show it in
// a task list, wait for it and end it stay. An "owner rights" entry takes
// from the owner the implicit right to change the list back. Programs with
// the debug privilege (administrators) pass any access list.
//
// DLLs: the system's folders and the program's own only, never the working
// folder, which may be the folder of the file being encrypted.
#include <windows.h>

#include <aclapi.h>

#include <vector>

#include "process_guard.h"

namespace core {

namespace {

constexpr DWORD kDenied = PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_VM_OPERATION |
                          PROCESS_CREATE_THREAD | PROCESS_DUP_HANDLE | PROCESS_SET_INFORMATION |
                          PROCESS_SUSPEND_RESUME | PROCESS_QUERY_INFORMATION | WRITE_DAC |
                          WRITE_OWNER;
constexpr DWORD kAllowed = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE;

struct Sid {
    explicit Sid(SID_IDENTIFIER_AUTHORITY authority, DWORD rid) {
        if (!::AllocateAndInitializeSid(&authority, 1, rid, 0, 0, 0, 0, 0, 0, 0, &sid))
            sid = nullptr;
    }
    ~Sid() {
        if (sid != nullptr) ::FreeSid(sid);
    }
    Sid(const Sid&) = delete;
    Sid& operator=(const Sid&) = delete;
    PSID sid = nullptr;
};

void limit_other_processes() {
    const Sid everyone(SECURITY_WORLD_SID_AUTHORITY, SECURITY_WORLD_RID);
    const Sid owner_rights(SECURITY_CREATOR_SID_AUTHORITY, SECURITY_CREATOR_OWNER_RIGHTS_RID);
    if (everyone.sid == nullptr || owner_rights.sid == nullptr) return;
    const DWORD ace = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
    const DWORD size = sizeof(ACL) + 2 * (ace + ::GetLengthSid(everyone.sid)) + ace +
                       ::GetLengthSid(owner_rights.sid);
    std::vector<DWORD> memory((size + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* acl = reinterpret_cast<PACL>(memory.data());
    if (!::InitializeAcl(acl, size, ACL_REVISION) ||
        !::AddAccessDeniedAce(acl, ACL_REVISION, kDenied, everyone.sid) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, kAllowed, everyone.sid) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, kAllowed, owner_rights.sid))
        return;
    ::SetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT,
                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, acl, nullptr);
}

}  // namespace

void guard_process() {
    ::SetDllDirectoryW(L"");
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    limit_other_processes();
}

}  // namespace core
