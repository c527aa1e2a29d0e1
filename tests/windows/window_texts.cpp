// Prints the texts of the child windows of the first visible top-level window whose title
// starts with the argument, one a line, in UTF-8: what a Windows program's window says, for the
// tests under Wine, where X shows only pixels. Exit code 1 when there is no such window.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

struct Search {
    std::wstring title_start;
    HWND found = nullptr;
};

std::wstring text_of(HWND window) {
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
    return text;
}

void print_utf8(const std::wstring& text) {
    const int wide_length = static_cast<int>(text.size());
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), wide_length, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), wide_length, utf8.data(), size, nullptr, nullptr);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fputc('\n', stdout);
}

BOOL CALLBACK find_window(HWND window, LPARAM data) {
    auto* search = reinterpret_cast<Search*>(data);
    if (!IsWindowVisible(window) || text_of(window).rfind(search->title_start, 0) != 0) {
        return TRUE;
    }
    search->found = window;
    return FALSE;
}

BOOL CALLBACK print_child(HWND window, LPARAM) {
    if (IsWindowVisible(window)) print_utf8(text_of(window));
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: window_texts <start of the window's title>\n", stderr);
        return 2;
    }
    Search search{argv[1]};
    EnumWindows(find_window, reinterpret_cast<LPARAM>(&search));
    if (!search.found) return 1;
    EnumChildWindows(search.found, print_child, 0);
    std::fflush(stdout);
    return 0;
}
