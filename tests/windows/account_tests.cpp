// The Windows tests run under Wine as an ordinary Unix user, as Windows users
// run the program: Wine run by root opens a file marked read-only for writing
// and creates files anywhere, so the refusals the jobs meet on Windows would
// never show. These fail when the test programs run as root.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

class ScratchFolder {
  public:
    ScratchFolder() {
        wchar_t temp[MAX_PATH + 1];
        const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
        if (length == 0 || length > MAX_PATH) throw std::runtime_error("no temporary folder");
        std::random_device random;
        path_ = std::wstring(temp, length) + L"account-" + std::to_wstring(random());
        if (!::CreateDirectoryW(path_.c_str(), nullptr))
            throw std::runtime_error("cannot create the scratch folder");
    }
    ~ScratchFolder() {
        for (const std::wstring& file : files_) {
            ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW(file.c_str());
        }
        ::RemoveDirectoryW(path_.c_str());
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::wstring file(const wchar_t* name) {
        files_.push_back(path_ + L"\\" + name);
        return files_.back();
    }

  private:
    std::wstring path_;
    std::vector<std::wstring> files_;
};

HANDLE open_for_writing(const std::wstring& path, DWORD disposition) {
    return ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(WineAccount, AFileMarkedReadOnlyIsNotOpenedForWriting) {
    ScratchFolder folder;
    const std::wstring path = folder.file(L"marked.txt");
    const HANDLE created = open_for_writing(path, CREATE_NEW);
    ASSERT_NE(created, INVALID_HANDLE_VALUE);
    ::CloseHandle(created);
    ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));

    const HANDLE opened = open_for_writing(path, OPEN_EXISTING);
    const DWORD error = ::GetLastError();
    if (opened != INVALID_HANDLE_VALUE) ::CloseHandle(opened);
    EXPECT_EQ(opened, INVALID_HANDLE_VALUE) << "opened for writing: Wine runs as root";
    EXPECT_EQ(error, DWORD{ERROR_ACCESS_DENIED});
}

// Z:\ is the build machine's root folder, where only root may make files.
TEST(WineAccount, TheBuildMachinesRootFolderTakesNoNewFile) {
    std::random_device random;
    const std::wstring path = L"Z:\\file-encrypter-account-" + std::to_wstring(random());
    const HANDLE created = open_for_writing(path, CREATE_NEW);
    const DWORD error = ::GetLastError();
    if (created != INVALID_HANDLE_VALUE) {
        ::CloseHandle(created);
        ::DeleteFileW(path.c_str());
    }
    EXPECT_EQ(created, INVALID_HANDLE_VALUE) << "created in Z:\\: Wine runs as root";
    EXPECT_EQ(error, DWORD{ERROR_ACCESS_DENIED});
}

}  // namespace
