// The file-system seam on POSIX (Linux: renameat2 for a publish that never
// replaces). Every step after open_folder_of works relative to the folder's
// descriptor and never follows a link at the last component.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include "direct_output_posix.h"
#include "file_system.h"

namespace core {

namespace {

// Writeback and release of the cache go in blocks of this size: large enough
// that the calls cost nothing, small enough to bound the dirty memory.
constexpr std::uint64_t kHintBlock = 8 << 20;

// Outputs from this size on are written past the cache where they can be.
constexpr std::uint64_t kDirectMinimum = 8 << 20;

// The largest block of any file system here (btrfs on 64 KiB pages): a file
// no longer than that may have its data kept inside the metadata.
constexpr std::uint64_t kLargestBlock = 64 << 10;

[[noreturn]] void fail(const std::string& action, const std::string& path, const char* reason,
                       const char* after_path = "") {
    throw FileError(action, path, reason, after_path);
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

// The step of each local file system's times, by its statfs type: what the
// kernel keeps for an open file (it truncates every stamp to this step).
// FUSE, network and the other file systems are not told apart here.
std::optional<std::int64_t> time_step_of(long type) {
    constexpr std::int64_t kNs = 1;
    switch (static_cast<unsigned long>(type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0x01021994:  // tmpfs
        case 0xF2F52010:  // f2fs
            return kNs;
        case 0x7366746E:  // ntfs3
            return 100 * kNs;
        case 0x2011BAB0:  // exfat
            return 10'000'000 * kNs;
        case 0x4D44:  // vfat, msdos
            return 2'000'000'000 * kNs;
        default:
            return std::nullopt;
    }
}

int fd_of(const NativeHandle& handle) { return static_cast<int>(handle.value); }
NativeHandle handle_of(int fd) { return {fd}; }

// The errors a file system gives for a name operation it does not implement.
bool is_unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM ||
           error == ENOTSUP;
}

FileIdentity identity_from(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::uint64_t>(info.st_size),
            std::int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec,
            std::int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec};
}

// The process's umask, read without changing it (umask(2) can only swap it,
// which races with other threads creating files).
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return 077;  // unknown (no /proc): nobody but the owner
}

// Where an access ACL is stored: a file that has one grants by its entries,
// and its mode's group bits are their mask, not the owning group's rights.
constexpr const char* kAccessAcl = "system.posix_acl_access";

// When it cannot be told, the answer that shares less.
bool has_extended_acl(int fd) {
    if (::fgetxattr(fd, kAccessAcl, nullptr, 0) >= 0) return true;
    return errno != ENODATA && errno != ENOTSUP;
}

// Read permissions the new file may share: a class of users reads it only
// if the source let every user of that class read. Its group reads only when
// it is the source's group (a setgid folder hands its own to new files) and
// the source's group bits are that group's rights, not an ACL's mask. The
// rest read only when the source let its group and the rest read and has no
// ACL: otherwise a user the source denied, by a named entry, a group entry or
// its group, would be one of the rest of the new file.
mode_t shareable_read_bits(const struct stat& source, int source_fd, const struct stat& output) {
    mode_t bits = source.st_mode & S_IRUSR;
    if (!(source.st_mode & S_IRGRP) || has_extended_acl(source_fd)) return bits;
    if (output.st_gid == source.st_gid) bits |= S_IRGRP;
    return bits | (source.st_mode & S_IROTH);
}

class PosixFileSystem final : public FileSystem {
  public:
    FolderHandle open_folder_of(const std::string& path) override {
        FolderHandle folder;
        folder.prefix = std::string(folder_part(path));
        const std::string folder_path = folder.prefix.empty() ? "." : folder.prefix;
        const int fd = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) fail("open", path, std::strerror(errno), " for reading");
        folder.native = handle_of(fd);
        return folder;
    }

    void close_folder(FolderHandle& folder) override {
        if (!folder.native.valid()) return;
        // Nothing was written through it: its close has nothing to report.
        ::close(fd_of(folder.native));
        folder.native = {};
    }

    std::size_t name_limit(const FolderHandle& folder) override {
        const long limit = ::fpathconf(fd_of(folder.native), _PC_NAME_MAX);
        return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
    }

    FileHandle open_input(const FolderHandle& folder, const std::string& name) override {
        const std::string shown = folder.shown(name);
        const int dir = fd_of(folder.native);
        struct stat info {};
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            fail_open(shown, std::strerror(errno));
        if (!S_ISREG(info.st_mode)) fail_open(shown, kind_of(info.st_mode));
        // O_NONBLOCK: should the name turn into a FIFO meanwhile, opening it must not hang.
        const int fd =
            ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) fail_open(shown, errno == ELOOP ? kind_of(S_IFLNK) : std::strerror(errno));
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            const char* reason =
                S_ISREG(info.st_mode) ? std::strerror(errno) : kind_of(info.st_mode);
            ::close(fd);
            fail_open(shown, reason);
        }
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        FileHandle file;
        file.native = handle_of(fd);
        file.name = name;
        file.shown_as = shown;
        file.opened_as = identity_from(info);
        return file;
    }

    std::size_t read(FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> out,
                     ReadAgain again) override {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::pread(fd_of(file.native), out.data() + done, out.size() - done,
                                      static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail_errno("read", file.shown_as, errno);
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (again == ReadAgain::No) release_behind(file, offset + done);
        return done;
    }

    FileIdentity identity(const FileHandle& file) override {
        struct stat info {};
        if (::fstat(fd_of(file.native), &info) != 0) fail_errno("read", file.shown_as, errno);
        return identity_from(info);
    }

    std::optional<std::int64_t> time_step_ns(const FileHandle& file) override {
        struct statfs info {};
        if (::fstatfs(fd_of(file.native), &info) != 0) return std::nullopt;
        return time_step_of(static_cast<long>(info.f_type));
    }

    std::optional<FileIdentity> identity_of(const FolderHandle& folder,
                                            const std::string& name) override {
        const std::optional<struct stat> info = entry_status(folder, name, NameUse::Existing);
        if (!info) return std::nullopt;
        return identity_from(*info);
    }

    bool exists(const FolderHandle& folder, const std::string& name) override {
        return entry_status(folder, name, NameUse::ToCreate).has_value();
    }

    // The file's own mode has no say in its removal here, whatever the mark.
    std::optional<std::string> removal_refusal(const FolderHandle& folder, const FileHandle& input,
                                               InputMark) override {
        struct stat dir {};
        struct stat file {};
        if (::fstat(fd_of(folder.native), &dir) != 0 || !(dir.st_mode & S_ISVTX) ||
            ::fstat(fd_of(input.native), &file) != 0)
            return std::nullopt;  // an unsticky folder takes any removal it lets us write
        const uid_t self = ::geteuid();
        if (self == 0 || file.st_uid == self || dir.st_uid == self) return std::nullopt;
        return "it could not be deleted afterwards: in its folder only a file's owner may "
               "delete it";
    }

    // The system's own answer for this process's effective ids, ACLs and a
    // read-only mount included; root passes all but the last, as it does when
    // it creates.
    std::optional<std::string> creation_refusal(const FolderHandle& folder) override {
        if (::faccessat(fd_of(folder.native), ".", W_OK | X_OK, AT_EACCESS) == 0) return {};
        if (errno == EACCES || errno == EROFS || errno == EPERM) return std::strerror(errno);
        return std::nullopt;
    }

    void clear_read_only(const FileHandle& file) override {
        struct stat info {};
        const int fd = fd_of(file.native);
        if (::fstat(fd, &info) != 0 || ::fchmod(fd, (info.st_mode | S_IWUSR) & 07777) != 0)
            fail_errno("change the read-only mark of", file.shown_as, errno);
    }

    std::optional<FileHandle> create_new(const FolderHandle& folder, const std::string& name,
                                         const std::string& shown_as) override {
        // 0600: nobody else may read what is written into it before it is complete.
        const int fd = ::openat(fd_of(folder.native), name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) return std::nullopt;
        if (fd < 0) fail_errno("create", shown_as, errno);
        // A default ACL of the folder gives the new file entries of its own,
        // which the final chmod would widen by raising their mask. Without
        // one (ENODATA) or without ACLs at all, there is nothing to remove.
        if (::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
            const int error = errno;
            ::close(fd);
            ::unlinkat(fd_of(folder.native), name.c_str(), 0);
            fail_errno("set the permissions of", shown_as, error);
        }
        FileHandle file;
        file.native = handle_of(fd);
        file.name = name;
        file.shown_as = shown_as;
        return file;
    }

    void reserve(FileHandle& file, std::uint64_t size) override {
        if (size == 0) return;
        // A reservation that cannot fit would first fill the user's disk to the
        // last block (the file system keeps what it got until the file goes).
        if (size > free_space(file)) fail_errno("write", file.shown_as, ENOSPC);
        // fallocate, not posix_fallocate: where the file system cannot reserve,
        // the latter writes every block once, doubling what reaches the disk.
        if (::fallocate(fd_of(file.native), 0, 0, static_cast<off_t>(size)) != 0 &&
            (errno == ENOSPC || errno == EFBIG || errno == EIO))
            fail_errno("write", file.shown_as, errno);
        if (size >= kDirectMinimum && file.written == 0)
            file.direct = DirectOutput::start(fd_of(file.native), 0, file.shown_as);
    }

    void write(FileHandle& file, std::span<const std::uint8_t> bytes) override {
        if (file.direct) {
            file.direct->append(bytes);
            file.written += bytes.size();
            return;
        }
        if (const int error = write_at(fd_of(file.native), bytes, file.written))
            fail_errno("write", file.shown_as, error);
        file.written += bytes.size();
        write_back_behind(file);
    }

    SecretBytes large_buffer(std::size_t size) override { return large_page_buffer(size); }

    std::span<std::uint8_t> output_area(FileHandle& file, std::size_t size) override {
        if (!file.direct || size > DirectOutput::kMaxArea) return {};
        return file.direct->area(size);
    }

    void write_area(FileHandle& file, std::size_t used) override {
        file.direct->commit(used);
        file.written += used;
    }

    void truncate(FileHandle& file, std::uint64_t size) override {
        finish_direct(file);
        if (size <= kLargestBlock) write_out_whole(file);
        if (::ftruncate(fd_of(file.native), static_cast<off_t>(size)) != 0)
            fail_errno("write", file.shown_as, errno);
    }

    void set_final_access(const FileHandle& output, const FileHandle& source,
                          FinalAccess access) override {
        struct stat info {};
        struct stat made {};
        if (::fstat(fd_of(source.native), &info) != 0 || ::fstat(fd_of(output.native), &made) != 0)
            fail_errno("set the permissions of", output.shown_as, errno);
        mode_t mode = shareable_read_bits(info, fd_of(source.native), made) & ~current_umask();
        if (access == FinalAccess::Writable) mode |= S_IWUSR;
        if (::fchmod(fd_of(output.native), mode) != 0)
            fail_errno("set the permissions of", output.shown_as, errno);
    }

    void sync(FileHandle& file) override {
        finish_direct(file);
        if (::fsync(fd_of(file.native)) != 0) fail_errno("write", file.shown_as, errno);
    }

    void read_back(FileHandle& file, std::uint64_t size,
                   const std::function<void(std::span<const std::uint8_t>)>& take) override {
        read_back_from_disk(fd_of(file.native), size, file.shown_as, take);
    }

    void close(FileHandle& file) override {
        if (!file.native.valid()) return;
        file.direct.reset();  // unfinished: what it still holds is dropped with the file
        const int fd = fd_of(file.native);
        file.native = {};
        if (::close(fd) != 0) fail_errno("close", file.shown_as, errno);
    }

    NameStep rename_no_replace(const FolderHandle& folder, const std::string& from,
                               const std::string& to) override {
        const int dir = fd_of(folder.native);
        if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
            return NameStep::Done;
        return name_step_failed(folder, to, errno);
    }

    NameStep link_no_replace(const FolderHandle& folder, const std::string& from,
                             const std::string& to) override {
        const int dir = fd_of(folder.native);
        if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) return NameStep::Done;
        return name_step_failed(folder, to, errno);
    }

    void rename_over(const FolderHandle& folder, const std::string& from,
                     const std::string& to) override {
        const int dir = fd_of(folder.native);
        if (::renameat(dir, from.c_str(), dir, to.c_str()) == 0) return;
        if (is_unsupported(errno))
            fail("create", folder.shown(to), "the file system of its folder cannot rename files");
        fail_errno("create", folder.shown(to), errno);
    }

    void sync_folder(const FolderHandle& folder) override {
        if (::fsync(fd_of(folder.native)) == 0) return;
        // Some file systems cannot sync a folder at all; that is no failure of the job.
        if (errno != EINVAL && errno != ENOTSUP && errno != EROFS)
            fail_errno("write the folder", shown_folder(folder), errno);
    }

    void remove(const FolderHandle& folder, const std::string& name) override {
        if (::unlinkat(fd_of(folder.native), name.c_str(), 0) != 0)
            fail_errno("delete", folder.shown(name), errno);
    }

  private:
    static std::string shown_folder(const FolderHandle& folder) {
        if (folder.prefix.empty()) return ".";
        if (folder.prefix.size() == 1) return folder.prefix;
        return folder.prefix.substr(0, folder.prefix.size() - 1);
    }

    // Whose name is looked up: a file's that is there, or one the job means to create.
    enum class NameUse { Existing, ToCreate };

    // The entry itself (a link is not followed), or nothing when the folder has no such name.
    // Any other failure is thrown naming the file; only a name to create can be too long.
    static std::optional<struct stat> entry_status(const FolderHandle& folder,
                                                   const std::string& name, NameUse use) {
        struct stat info {};
        if (::fstatat(fd_of(folder.native), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            return info;
        if (errno == ENOENT) return std::nullopt;
        if (use == NameUse::Existing) fail_errno("check", folder.shown(name), errno);
        if (errno == ENAMETOOLONG) fail_name_too_long(folder, name);
        fail_errno("check for", folder.shown(name), errno);
    }

    [[noreturn]] static void fail_name_too_long(const FolderHandle& folder,
                                                const std::string& name) {
        const long limit = ::fpathconf(fd_of(folder.native), _PC_NAME_MAX);
        const std::string reason = "the name is too long for its file system (at most " +
                                   std::to_string(limit > 0 ? limit : NAME_MAX) + " bytes)";
        fail("create", folder.shown(name), reason.c_str());
    }

    // Everything appended reaches the file before its size or data is relied on.
    static void finish_direct(FileHandle& file) {
        if (!file.direct) return;
        const std::shared_ptr<DirectOutput> direct = std::move(file.direct);
        direct->finish();
    }

    static std::uint64_t free_space(const FileHandle& file) {
        struct statvfs info {};
        if (::fstatvfs(fd_of(file.native), &info) != 0) return UINT64_MAX;
        return std::uint64_t{info.f_bavail} * info.f_frsize;
    }

    [[noreturn]] static void fail_open(const std::string& path, const char* reason) {
        fail("open", path, reason, " for reading");
    }

    static NameStep name_step_failed(const FolderHandle& folder, const std::string& to, int error) {
        if (error == EEXIST) return NameStep::NameTaken;
        if (is_unsupported(error)) return NameStep::Unsupported;
        fail_errno("create", folder.shown(to), error);
    }

    // Input read once: its cache is handed back behind the reader, so a large
    // file does not push everything else out of memory.
    static void release_behind(FileHandle& file, std::uint64_t end) {
        if (end < file.released) file.released = 0;  // a second pass from the start
        if (end < file.released + kHintBlock && end < file.opened_as.size) return;
        ::posix_fadvise(fd_of(file.native), static_cast<off_t>(file.released),
                        static_cast<off_t>(end - file.released), POSIX_FADV_DONTNEED);
        file.released = end;
    }

    // Starts writing each full block as soon as it is complete, and once the
    // block before it has reached the disk, drops it from the cache: the dirty
    // memory stays at a few blocks, each page is written back once, and the
    // final sync has little left to wait for.
    //
    // The waiting call reports a write-back error, and the kernel reports
    // each such error once per open file: ignored here, the final fsync
    // would never hear of it.
    static void write_back_behind(FileHandle& file) {
        const int fd = fd_of(file.native);
        while (file.written >= file.written_back + kHintBlock) {
            sync_range(file, static_cast<off_t>(file.written_back), kHintBlock,
                       SYNC_FILE_RANGE_WRITE);
            file.written_back += kHintBlock;
            if (file.written_back < 2 * kHintBlock) continue;
            const off_t done = static_cast<off_t>(file.written_back - 2 * kHintBlock);
            sync_range(file, done, kHintBlock, kWriteAndWait);
            // A hint: its only failures are for descriptors that are no regular file.
            ::posix_fadvise(fd, done, kHintBlock, POSIX_FADV_DONTNEED);
        }
    }

    // Written out while the file is still longer than its first block (its
    // reservation), a small output's data gets blocks of its own: btrfs keeps
    // a file that fits in its first block inside its metadata (an inline
    // extent), which the read-back could only read from the cache.
    static void write_out_whole(FileHandle& file) { sync_range(file, 0, 0, kWriteAndWait); }

    static constexpr unsigned int kWriteAndWait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

    // A length of 0 reaches to the end of the file.
    static void sync_range(FileHandle& file, off_t offset, off_t length, unsigned int flags) {
        if (::sync_file_range(fd_of(file.native), offset, length, flags) == 0) return;
        // A file system without it (ESPIPE, EINVAL, ENOSYS) leaves it all to fsync.
        if (errno == ESPIPE || errno == EINVAL || errno == ENOSYS) return;
        fail_errno("write", file.shown_as, errno);
    }
};

}  // namespace

FileSystem& platform_file_system() {
    static PosixFileSystem instance;
    return instance;
}

}  // namespace core
