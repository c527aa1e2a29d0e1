// The file-system seam on POSIX (Linux: renameat2 for a publish that never replaces).
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "file_system.h"

namespace core {

namespace {

[[noreturn]] void fail(const std::string& action, const std::string& path, const char* reason,
                       const char* after_path = "") {
    throw FileError(failure_text(action, path, reason, after_path));
}

[[noreturn]] void fail_errno(const std::string& action, const std::string& path, int error) {
    fail(action, path, std::strerror(error));
}

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a folder, not a regular file";
    if (S_ISLNK(mode)) return "it is a symbolic link, not a regular file";
    if (S_ISFIFO(mode)) return "it is a pipe, not a regular file";
    if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a regular file";
    return "it is not a regular file";
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string random_suffix(const std::string& final_path) {
    unsigned char bytes[6];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        fail("create", final_path, "no random bytes for a temporary name");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

MappedRegion map(const FileHandle& file, std::size_t size, bool writable, const char* action) {
    if (size == 0) return {};
    const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    const int flags = writable ? MAP_SHARED : MAP_PRIVATE;
    void* data = ::mmap(nullptr, size, protection, flags, file.fd, 0);
    if (data == MAP_FAILED) fail_errno(action, file.shown_as, errno);
    // Both are worked through from front to back: read ahead further.
    ::madvise(data, size, MADV_SEQUENTIAL);
    return {data, size};
}

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// The copy that copy_from_mapping runs on this thread, if any. Initial-exec
// TLS, so that the signal handler reads it without allocating.
struct CopyGuard {
    sigjmp_buf jump;
    const char* begin;
    const char* end;
};
thread_local CopyGuard* t_copy_guard __attribute__((tls_model("initial-exec"))) = nullptr;
struct sigaction g_previous_sigbus {};

// Leaves the guarded copy when the fault lies in its source; any other SIGBUS
// goes where it would have gone without this handler.
void on_sigbus(int signal, siginfo_t* info, void* context) {
    const CopyGuard* guard = t_copy_guard;
    const char* address = static_cast<const char*>(info->si_addr);
    if (guard != nullptr && address >= guard->begin && address < guard->end)
        siglongjmp(t_copy_guard->jump, 1);
    if ((g_previous_sigbus.sa_flags & SA_SIGINFO) != 0) {
        g_previous_sigbus.sa_sigaction(signal, info, context);
    } else if (g_previous_sigbus.sa_handler != SIG_DFL && g_previous_sigbus.sa_handler != SIG_IGN) {
        g_previous_sigbus.sa_handler(signal);
    } else {
        // Returning re-runs the access, which now ends the process as usual.
        ::signal(SIGBUS, SIG_DFL);
    }
}

void install_sigbus_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_sigbus;
        // NODEFER: siglongjmp leaves the handler without restoring a signal
        // mask, so SIGBUS must not be blocked while it runs.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &g_previous_sigbus);
    });
}

class PosixFileSystem final : public FileSystem {
  public:
    FileHandle open_input(const std::string& path) override {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) fail_open(path, std::strerror(errno));
        if (!S_ISREG(info.st_mode)) fail_open(path, kind_of(info.st_mode));
        // O_NONBLOCK: should the name turn into a FIFO meanwhile, opening it must not hang.
        const int fd =
            ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) fail_open(path, errno == ELOOP ? kind_of(S_IFLNK) : std::strerror(errno));
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            const char* reason =
                S_ISREG(info.st_mode) ? std::strerror(errno) : kind_of(info.st_mode);
            ::close(fd);
            fail_open(path, reason);
        }
        return {fd, path, path, static_cast<std::uint64_t>(info.st_size)};
    }

    MappedRegion map_input(const FileHandle& file) override {
        return map(file, static_cast<std::size_t>(file.size), false, "read");
    }

    bool exists(const std::string& path) override {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) return true;
        if (errno == ENOENT) return false;
        fail_errno("check for", path, errno);
    }

    void set_read_only(const std::string& path, bool on) override {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            fail_errno("change the read-only mark of", path, errno);
        if (!S_ISREG(info.st_mode))
            fail("change the read-only mark of", path, kind_of(info.st_mode));
        const mode_t mode = on ? info.st_mode & ~mode_t{0222} : info.st_mode | S_IWUSR;
        if (::chmod(path.c_str(), mode & 07777) != 0)
            fail_errno("change the read-only mark of", path, errno);
    }

    FileHandle create_temp_beside(const std::string& final_path) override {
        const std::string folder = folder_of(final_path);
        for (int attempt = 0; attempt < 16; ++attempt) {
            const std::string path = folder + "/.fe-" + random_suffix(final_path) + ".tmp";
            // 0666: the umask then gives the mode a plain create would.
            const int fd =
                ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) return {fd, path, final_path, 0};
            if (errno != EEXIST) fail_errno("create", final_path, errno);
        }
        fail("create", final_path, "no free temporary name in its folder");
    }

    void reserve(const FileHandle& file, std::size_t size) override {
        if (size == 0) return;
        // A reservation that cannot fit would first fill the user's disk to the
        // last block (the file system keeps what it got until the file goes).
        if (size > free_space(file)) fail_errno("write", file.shown_as, ENOSPC);
        const int error = ::posix_fallocate(file.fd, 0, static_cast<off_t>(size));
        if (error != 0) fail_errno("write", file.shown_as, error);
    }

    MappedRegion map_output(const FileHandle& file, std::size_t size) override {
        return map(file, size, true, "write");
    }

    void truncate(const FileHandle& file, std::size_t size) override {
        if (::ftruncate(file.fd, static_cast<off_t>(size)) != 0)
            fail_errno("write", file.shown_as, errno);
    }

    void make_read_only(const FileHandle& file) override {
        struct stat info {};
        if (::fstat(file.fd, &info) != 0 || ::fchmod(file.fd, info.st_mode & 07555) != 0)
            fail_errno("mark as read-only", file.shown_as, errno);
    }

    void sync(const FileHandle& file) override {
        if (::fsync(file.fd) != 0) fail_errno("write", file.shown_as, errno);
    }

    void publish(const std::string& temp, const std::string& final_path) override {
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) ==
            0)
            return;
        if (errno == EINVAL || errno == ENOSYS) return publish_by_link(temp, final_path);
        fail_publish(final_path, errno);
    }

    void sync_folder_of(const std::string& path) override {
        const std::string folder = folder_of(path);
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) fail_errno("write the folder of", path, errno);
        const int result = ::fsync(fd);
        const int error = errno;
        ::close(fd);
        // Some file systems cannot sync a folder at all; that is no failure of the job.
        if (result != 0 && error != EINVAL && error != ENOTSUP)
            fail_errno("write the folder of", path, error);
    }

    void release_pages(const MappedRegion& region, std::size_t offset, std::size_t size) override {
        // Whole pages only: the bytes around a partial page may still be needed.
        const std::size_t page = page_size();
        const std::size_t begin = (offset + page - 1) / page * page;
        const std::size_t end = std::min(offset + size, region.size) / page * page;
        if (region.data == nullptr || begin >= end) return;
        ::madvise(static_cast<char*>(region.data) + begin, end - begin, MADV_DONTNEED);
    }

    void prepare_pages(const MappedRegion& region, std::size_t offset, std::size_t size) override {
        const std::size_t page = page_size();
        const std::size_t begin = offset / page * page;
        const std::size_t end = std::min(offset + size, region.size);
        if (region.data == nullptr || begin >= end) return;
        // Linux 5.14 and later; elsewhere the writer faults the pages in itself.
        ::madvise(static_cast<char*>(region.data) + begin, end - begin, MADV_POPULATE_WRITE);
    }

    void start_writeback(const FileHandle& file, std::size_t offset, std::size_t size) override {
        ::sync_file_range(file.fd, static_cast<off_t>(offset), static_cast<off_t>(size),
                          SYNC_FILE_RANGE_WRITE);
    }

    void unmap(const FileHandle& file, MappedRegion& region) override {
        if (region.data == nullptr) return;
        const MappedRegion mapped = region;
        region = {};
        // In pieces: unmapping holds the process's memory-map lock, and a GUI
        // thread that maps memory meanwhile must not wait for a whole GiB.
        constexpr std::size_t kPiece = 64 << 20;
        for (std::size_t offset = 0; offset < mapped.size; offset += kPiece) {
            if (::munmap(static_cast<char*>(mapped.data) + offset,
                         std::min(kPiece, mapped.size - offset)) != 0)
                fail_errno("release", file.shown_as, errno);
        }
    }

    void close(FileHandle& file) override {
        if (file.fd < 0) return;
        const int fd = file.fd;
        file.fd = -1;
        if (::close(fd) != 0) fail_errno("close", file.shown_as, errno);
    }

    void remove(const std::string& path) override {
        if (::unlink(path.c_str()) != 0) fail_errno("delete", path, errno);
    }

  private:
    static std::uint64_t free_space(const FileHandle& file) {
        struct statvfs info {};
        if (::fstatvfs(file.fd, &info) != 0) return UINT64_MAX;  // let the reservation decide
        return std::uint64_t{info.f_bavail} * info.f_frsize;
    }

    [[noreturn]] static void fail_open(const std::string& path, const char* reason) {
        fail("open", path, reason, " for reading");
    }

    // For file systems without renameat2: a hard link never replaces either.
    void publish_by_link(const std::string& temp, const std::string& final_path) {
        if (::link(temp.c_str(), final_path.c_str()) != 0) fail_publish(final_path, errno);
        ::unlink(temp.c_str());
    }

    [[noreturn]] void fail_publish(const std::string& final_path, int error) {
        if (error == EEXIST) fail("create", final_path, "a file of that name already exists");
        fail_errno("create", final_path, error);
    }
};

}  // namespace

FileSystem& platform_file_system() {
    static PosixFileSystem instance;
    return instance;
}

bool copy_from_mapping(void* to, const void* from, std::size_t size) noexcept {
    install_sigbus_handler();
    // Nothing with a destructor lives between sigsetjmp and the copy, so
    // jumping back out of the copy skips no clean-up.
    CopyGuard guard;
    guard.begin = static_cast<const char*>(from);
    guard.end = guard.begin + size;
    if (sigsetjmp(guard.jump, 0) != 0) {
        t_copy_guard = nullptr;
        return false;
    }
    t_copy_guard = &guard;
    // Keeps the compiler from moving the copy out of the guarded span.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(to, from, size);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_copy_guard = nullptr;
    return true;
}

}  // namespace core
