#pragma once

// Shared by the file-job tests: a fresh folder per test with a known umask,
// and small helpers to look at what the jobs left on disk. Paths are UTF-8,
// as the core takes them, on every platform.

#include <gtest/gtest.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <sys/types.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/cipher/fernet.h"
#include "core/cipher/key.h"
#include "core/jobs.h"

namespace core {

// So that gtest prints outcomes readably in failed comparisons.
inline void PrintTo(JobStatus status, std::ostream* os) {
    switch (status) {
        case JobStatus::Succeeded:
            *os << "Succeeded";
            return;
        case JobStatus::WrongPassword:
            *os << "WrongPassword";
            return;
        case JobStatus::Failed:
            *os << "Failed";
            return;
    }
    *os << "JobStatus(" << static_cast<int>(status) << ")";
}

inline void PrintTo(const JobOutcome& outcome, std::ostream* os) {
    PrintTo(outcome.status, os);
    if (!outcome.failure_text.empty()) *os << " \"" << outcome.failure_text << "\"";
}

}  // namespace core

namespace jobtest {

using Names = std::set<std::string>;

[[noreturn]] inline void fail_system(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// A UTF-8 path as the standard library takes it (on Windows a narrow string
// would be read in the local code page).
inline std::filesystem::path fs_path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

#ifdef _WIN32
inline std::wstring wide_path(const std::string& path) { return fs_path(path).wstring(); }

inline DWORD attributes_of(const std::string& path) {
    return ::GetFileAttributesW(wide_path(path).c_str());
}

inline bool marked_read_only(const std::string& path) {
    const DWORD attributes = attributes_of(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) throw std::runtime_error("no attributes of " + path);
    return (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

inline void set_marked_read_only(const std::string& path, bool on) {
    const DWORD attributes = attributes_of(path);
    const DWORD wanted =
        on ? attributes | FILE_ATTRIBUTE_READONLY : attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        !::SetFileAttributesW(wide_path(path).c_str(), wanted))
        throw std::runtime_error("cannot change the read-only attribute of " + path);
}

inline std::string read_bytes(const std::string& path) {
    std::ifstream in(fs_path(path), std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return bytes;
}

// Creates (or replaces) a regular file with exactly these bytes; a mode
// without the owner's write bit stands for the read-only attribute.
inline void write_bytes(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
    if (attributes_of(path) != INVALID_FILE_ATTRIBUTES) set_marked_read_only(path, false);
    {
        std::ofstream out(fs_path(path), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    set_marked_read_only(path, (mode & 0200) == 0);
}

// Whether anything at all has this name (links are not followed).
inline bool present(const std::string& path) {
    return attributes_of(path) != INVALID_FILE_ATTRIBUTES;
}

// The read-only attribute as the modes the tests expect of a POSIX system:
// 0444 marked, 0644 not.
inline mode_t mode_of(const std::string& path) { return marked_read_only(path) ? 0444 : 0644; }

inline bool is_regular(const std::string& path) {
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(fs_path(path)));
}
#else
inline std::string read_bytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail_system("open", path);
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            ::close(fd);
            fail_system("read", path);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// Creates (or replaces) a regular file with exactly these bytes and this mode.
inline void write_bytes(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail_system("create", path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            ::close(fd);
            fail_system("write", path);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, mode) != 0) {
        ::close(fd);
        fail_system("chmod", path);
    }
    ::close(fd);
}

// Whether anything at all has this name (links are not followed).
inline bool present(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline struct stat lstat_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) fail_system("lstat", path);
    return st;
}

inline mode_t mode_of(const std::string& path) { return lstat_of(path).st_mode & 07777; }

inline bool is_regular(const std::string& path) { return S_ISREG(lstat_of(path).st_mode); }

inline bool marked_read_only(const std::string& path) { return (mode_of(path) & 0222) == 0; }
#endif

// "0644": modes read best in octal, and gtest's messages do not keep std::oct.
inline std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// Removes a file, whatever its read-only mark (which Windows would refuse).
inline void remove_file(const std::string& path) {
#ifdef _WIN32
    if (present(path)) set_marked_read_only(path, false);
#endif
    std::filesystem::remove(fs_path(path));
}

// Removes a folder and everything in it; errors are let pass.
inline void remove_tree(const std::string& dir) noexcept {
    std::error_code ignored;
#ifdef _WIN32
    // A read-only file does not go with its folder on Windows.
    for (auto entry = std::filesystem::recursive_directory_iterator(fs_path(dir), ignored);
         !ignored && entry != std::filesystem::recursive_directory_iterator();
         entry.increment(ignored))
        ::SetFileAttributesW(entry->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    ignored.clear();
#endif
    std::filesystem::remove_all(fs_path(dir), ignored);
}

inline Names entries(const std::string& dir) {
    Names names;
    for (const auto& entry : std::filesystem::directory_iterator(fs_path(dir)))
        names.insert(utf8_of(entry.path().filename()));
    return names;
}

inline std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

// Decrypts a companion's content with our own cipher, independently of the
// decryption job. Throws core::BadTokenError when it is not a complete token.
inline std::string decrypt_token(std::string_view token, std::string_view password) {
    const core::FernetCipher cipher(core::derive_key(password).view());
    const std::vector<std::uint8_t> data = cipher.decrypt(token);
    return {data.begin(), data.end()};
}

// A path as the core's texts show it: with Windows' own separator there.
inline std::string shown_path(std::string path) {
#ifdef _WIN32
    for (char& c : path)
        if (c == '/') c = '\\';
#endif
    return path;
}

// Every failure text has one shape: Cannot <action> "<path>"[ ...]: <reason>.
// Checks that the outcome is Failed and its text has that shape for `path`.
inline ::testing::AssertionResult fails_naming(const core::JobOutcome& outcome,
                                               const std::string& path) {
    if (outcome.status != core::JobStatus::Failed)
        return ::testing::AssertionFailure() << "expected Failed naming \"" << path << "\", got "
                                             << ::testing::PrintToString(outcome);
    const std::string& text = outcome.failure_text;
    const std::string quoted = "\"" + shown_path(path) + "\"";
    const std::size_t at = text.find(quoted);
    const std::size_t reason = at == std::string::npos ? at : text.find(": ", at + quoted.size());
    if (!text.starts_with("Cannot ") || reason == std::string::npos || reason + 2 >= text.size())
        return ::testing::AssertionFailure()
               << "failure text \"" << text << "\" is not of the shape Cannot <action> " << quoted
               << ": <reason>";
    return ::testing::AssertionSuccess();
}

// The same shape check when only the folder of the named file is known.
inline ::testing::AssertionResult fails_naming_a_file_in(const core::JobOutcome& outcome,
                                                         const std::string& dir) {
    if (outcome.status != core::JobStatus::Failed)
        return ::testing::AssertionFailure()
               << "expected Failed, got " << ::testing::PrintToString(outcome);
    const std::string& text = outcome.failure_text;
    const std::size_t open = text.find("\"" + shown_path(dir + "/"));
    const std::size_t close = open == std::string::npos ? open : text.find('"', open + 1);
    const std::size_t reason = close == std::string::npos ? close : text.find(": ", close);
    if (!text.starts_with("Cannot ") || reason == std::string::npos || reason + 2 >= text.size())
        return ::testing::AssertionFailure()
               << "failure text \"" << text << "\" does not name a file of " << dir
               << " in the shape Cannot <action> \"<path>\": <reason>";
    return ::testing::AssertionSuccess();
}

#ifndef _WIN32
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t previous_;
};

#endif

// A fresh, empty folder for one test, removed with everything in it at the
// end. The umask is fixed at 022 meanwhile, so expected modes are known.
class JobFolder {
  public:
#ifdef _WIN32
    JobFolder() {
        std::random_device random;
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            const std::filesystem::path dir =
                std::filesystem::temp_directory_path() / ("jobs-" + std::to_string(random()));
            if (std::filesystem::create_directory(dir)) dir_ = utf8_of(dir);
        }
        if (dir_.empty()) throw std::runtime_error("no fresh folder for the test");
    }
    ~JobFolder() { remove_tree(dir_); }
#else
    JobFolder() : umask_(022) {
        std::string pattern = (std::filesystem::temp_directory_path() / "jobs-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) fail_system("mkdtemp", pattern);
        dir_ = pattern;
    }
    ~JobFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
#endif
    JobFolder(const JobFolder&) = delete;
    JobFolder& operator=(const JobFolder&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
    Names names() const { return entries(dir_); }

  private:
#ifndef _WIN32
    ScopedUmask umask_;
#endif
    std::string dir_;
};

constexpr std::string_view kPassword = "correct horse battery";

}  // namespace jobtest
