// Win32 basics that the Windows parts of the file-system seam share: a handle
// that closes itself, UTF-16 to UTF-8, and the system's own error texts.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <utility>

namespace core::win32 {

// A handle closed when it goes out of scope, unless handed on with release().
// Only handles that nothing is written through, or ones dropped on a path
// that fails anyway, end here: their close has nothing to lose.
class OwnedHandle {
  public:
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    ~OwnedHandle() {
        if (valid()) ::CloseHandle(handle_);  // see above: nothing to report
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

  private:
    HANDLE handle_;
};

// Empty where the text is not valid UTF-16 (an unpaired surrogate, which
// NTFS names may hold): a replacement character would name another file.
std::string utf8_of(const wchar_t* text, int length);

// The system's own description of an error, without its closing period, as
// strerror gives it on POSIX.
std::string system_message(DWORD error);

// The error of a call that failed; never ERROR_SUCCESS, which would read as done.
DWORD last_error();

inline DWORD last_error_unless(BOOL done) { return done ? ERROR_SUCCESS : last_error(); }

}  // namespace core::win32
