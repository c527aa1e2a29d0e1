/*
 * Builds and copies Windows access lists and asks whether a folder admits new files. The
 * owner-only list is assembled once, from the process token's user, and a failure is kept as an
 * error code until the attributes are asked for. The list copy reports failure as a Win32 code,
 * while the folder query gives an empty optional when no verdict can be had. Variable-sized data
 * is fetched in two calls, first for its size, then into a buffer of that size.
 */
#include "access_lists_windows.h"

#include "file_system.h"

namespace core::win32 {

namespace {

// The user who runs the job, for a new file's owner-only access list.
struct CurrentUser {
    // Holds a TOKEN_USER followed by the SID it points to, so sid() is valid only while this
    // buffer lives. Moving the vector keeps its heap block, and with it that inner pointer.
    std::vector<std::uint8_t> token_user;
    DWORD error = ERROR_SUCCESS;  // why there is none
    PSID sid() const {
        return token_user.empty()
                   ? nullptr
                   : reinterpret_cast<const TOKEN_USER*>(token_user.data())->User.Sid;
    }
};

CurrentUser current_user() {
    CurrentUser user;
    HANDLE opened = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &opened)) {
        user.error = ::GetLastError();
        return user;
    }
    const OwnedHandle token(opened);
    DWORD size = 0;
    // Asks for the size only: fails by design, and `size` tells.
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    if (size > 0 && ::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        user.token_user = std::move(buffer);
    else
        user.error = ::GetLastError();
    return user;
}

}  // namespace

OwnerOnlyAccess::OwnerOnlyAccess() {
    const CurrentUser user = current_user();
    if (user.sid() == nullptr) {
        error_ = user.error;
        return;
    }
    // For a SID with five subauthorities this is 8 + 12 + 28 = 48 bytes. The entry's size already
    // counts the SID's first 4 bytes, so 44 would do.
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user.sid()));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    // The descriptor stores a pointer to the list, not a copy, so acl_ must not be resized
    // afterwards. The protected flag keeps the folder's inheritable entries out.
    if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user.sid()) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        error_ = ::GetLastError();
        return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    ready_ = true;
}

SECURITY_ATTRIBUTES* OwnerOnlyAccess::attributes(const std::string& shown) {
    if (!ready_)
        throw FileError(
            failure_text("create", shown,
                         "its private access list could not be made: " + system_message(error_)));
    // Points into this object, which must outlive the call that creates the file.
    return &attributes_;
}

DWORD copy_access_list(HANDLE source, HANDLE output) {
    DWORD size = 0;
    // Asks for the size only: fails by design, and `size` tells.
    ::GetKernelObjectSecurity(source, DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    if (size == 0) return ::GetLastError();
    std::vector<std::uint8_t> descriptor(size);
    if (!::GetKernelObjectSecurity(source, DACL_SECURITY_INFORMATION, descriptor.data(), size,
                                   &size) ||
        !::SetKernelObjectSecurity(output, DACL_SECURITY_INFORMATION, descriptor.data()))
        return ::GetLastError();
    return ERROR_SUCCESS;
}

namespace {

bool on_network_drive(const std::wstring& folder) {
    // Room for an added backslash and the terminator: "D:" becomes "D:\" plus a null, 4
    // characters.
    std::wstring volume(folder.size() + 2, L'\0');
    if (!::GetVolumePathNameW(folder.c_str(), volume.data(), static_cast<DWORD>(volume.size())))
        return true;  // unknown: counted as one
    return ::GetDriveTypeW(volume.c_str()) == DRIVE_REMOTE;
}

std::vector<std::uint8_t> security_of(const std::wstring& folder) {
    // AccessCheck rejects a descriptor that lacks an owner or a group, so the list alone would not
    // do.
    const SECURITY_INFORMATION wanted =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD size = 0;
    // Asks for the size only: fails by design, and `size` tells.
    ::GetFileSecurityW(folder.c_str(), wanted, nullptr, 0, &size);
    std::vector<std::uint8_t> descriptor(size);
    if (size == 0 || !::GetFileSecurityW(folder.c_str(), wanted, descriptor.data(), size, &size))
        return {};
    return descriptor;
}

// AccessCheck wants a token to impersonate: a copy of the process's own.
HANDLE impersonation_token() {
    HANDLE process = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &process))
        return nullptr;
    const OwnedHandle owned(process);
    HANDLE copy = nullptr;
    // The caller owns the copy and must close it; the process token closes here.
    if (!::DuplicateToken(process, SecurityImpersonation, &copy)) return nullptr;
    return copy;
}

}  // namespace

std::optional<bool> may_add_file(const std::wstring& folder) {
    if (on_network_drive(folder)) return std::nullopt;
    std::vector<std::uint8_t> descriptor = security_of(folder);
    const OwnedHandle token(impersonation_token());
    if (descriptor.empty() || !token.valid()) return std::nullopt;
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                            FILE_ALL_ACCESS};
    PRIVILEGE_SET privileges{};
    DWORD privileges_size = sizeof privileges;
    DWORD granted = 0;
    BOOL allowed = FALSE;
    // The return value tells whether the check ran, and `allowed` holds its verdict: a refusal
    // gives false, a failed check gives nothing.
    if (!::AccessCheck(descriptor.data(), token.get(), FILE_ADD_FILE, &mapping, &privileges,
                       &privileges_size, &granted, &allowed))
        return std::nullopt;
    return allowed != FALSE;
}

}  // namespace core::win32
