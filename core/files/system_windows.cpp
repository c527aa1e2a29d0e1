/*
 * Words Win32 errors for people: system_message() fetches the system's UTF-16 text and converts it
 * through utf8_of(), whose empty result makes it fall back to the bare error number.
 */
#include "system_windows.h"

namespace core::win32 {

std::string utf8_of(const wchar_t* text, int length) {
    if (length <= 0) return {};
    // The first call only measures; as the length is explicit, the size counts no terminator.
    const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0,
                                           nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, out.data(), size,
                              nullptr, nullptr) != size)
        return {};
    return out;
}

std::string system_message(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // After a failed call the length is 0, so utf8_of() returns before it reads the null buffer.
    std::string text = utf8_of(buffer, static_cast<int>(length));
    ::LocalFree(buffer);  // frees or does nothing (null after a failure); nothing to report
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) text = "system error " + std::to_string(error);
    return text;
}

DWORD last_error() {
    // Read before any other call can overwrite the thread's error.
    const DWORD error = ::GetLastError();
    return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
}

}  // namespace core::win32
