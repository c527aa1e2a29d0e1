// The access lists of the files the seam makes on Windows: private while data
// goes in, then the list of the file they come from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "system_windows.h"

namespace core::win32 {

// A protected access list with one entry: the current user may do anything.
// Nobody else can read what is written into the file before it is complete;
// the seam later gives it its source's list (copy_access_list).
class OwnerOnlyAccess {
  public:
    OwnerOnlyAccess();
    OwnerOnlyAccess(const OwnerOnlyAccess&) = delete;
    OwnerOnlyAccess& operator=(const OwnerOnlyAccess&) = delete;

    // Without the list, the folder's inherited one would let others read
    // the file while data goes in: no file is made then (FileError naming `shown`).
    SECURITY_ATTRIBUTES* attributes(const std::string& shown);

  private:
    std::vector<std::uint8_t> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    DWORD error_ = ERROR_SUCCESS;
    bool ready_ = false;
};

// Gives `output` the access list of `source`, so that the new file is never
// readable by more people than the one it comes from. The kernel's own calls
// copy the list as it is, inherited entries and protection included; the
// higher-level SetSecurityInfo would recompute the inherited entries from a
// parent it cannot know from a handle. ERROR_SUCCESS, or why it failed.
DWORD copy_access_list(HANDLE source, HANDLE output);

// Whether the folder's access list lets this process add a file to it, as
// the system decides it for this process's token; nothing where that cannot
// be told here: a network drive, whose server decides by lists of its own.
std::optional<bool> may_add_file(const std::wstring& folder);

}  // namespace core::win32
