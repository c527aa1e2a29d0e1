// A helper program of the Windows tests, started as another process with its
// output on a pipe: the tests that need a second program (one that holds a
// file, one that tries to reach this process) read its answer from there.
#pragma once

#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace jobtest {

// The test program's own folder, where the build puts the helpers.
inline std::filesystem::path own_folder() {
    std::wstring own(32768, L'\0');
    own.resize(::GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
    return std::filesystem::path(own).parent_path();
}

// Started from own_folder(); throws std::runtime_error when it cannot
// start. It is ended, if still running, when this goes.
class HelperProcess {
  public:
    HelperProcess(const wchar_t* program, const std::wstring& arguments) {
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        HANDLE write_end = nullptr;
        if (!::CreatePipe(&read_end_, &write_end, &inherited, 0))
            throw std::runtime_error("no pipe for the helper");
        ::SetHandleInformation(read_end_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = write_end;
        startup.hStdError = write_end;
        std::wstring command = L"\"" + (own_folder() / program).wstring() + L"\" " + arguments;
        const bool started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                                              nullptr, nullptr, &startup, &process_);
        ::CloseHandle(write_end);
        if (!started) {
            ::CloseHandle(read_end_);
            throw std::runtime_error("the helper did not start");
        }
    }
    ~HelperProcess() {
        if (running()) ::TerminateProcess(process_.hProcess, 1);
        ::WaitForSingleObject(process_.hProcess, 10'000);
        ::CloseHandle(process_.hProcess);
        ::CloseHandle(process_.hThread);
        ::CloseHandle(read_end_);
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Its next line of output; its output is text: "\r\n" ends a line.
    std::string next_line() {
        std::string line;
        char c = 0;
        DWORD got = 0;
        while (::ReadFile(read_end_, &c, 1, &got, nullptr) && got == 1 && c != '\n')
            if (c != '\r') line += c;
        return line;
    }
    bool running() const { return ::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }

  private:
    HANDLE read_end_ = nullptr;
    PROCESS_INFORMATION process_{};
};

}  // namespace jobtest
