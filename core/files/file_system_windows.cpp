// The file-system seam on Windows, through the Win32 API. Paths are UTF-8 in
// the core and UTF-16 only here. Win32 has no *at calls: the folder is held
// open without delete sharing, so it cannot be renamed or replaced while the
// job runs, and every name is joined to the path that handle resolved to.
// Beside it: system_windows.h (handles, UTF-8, error texts), held_files_windows.h
// (waiting out other programs' holds) and access_lists_windows.h (new files'
// access lists).
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "access_lists_windows.h"
#include "core/base/secret.h"
#include "file_system.h"
#include "held_files_windows.h"
#include "system_windows.h"

namespace core {

namespace {

// The handles, texts, waits and access lists this file builds on.
using namespace win32;

// Win32 paths longer than this need the \\?\ form.
constexpr std::size_t kShortPathLimit = MAX_PATH - 12;
// The most one ReadFile or WriteFile call is asked to move.
constexpr std::size_t kMaxTransfer = 1u << 30;
// FILETIME counts 100 ns from 1601; the identity counts ns from 1970.
constexpr std::int64_t kEpochDifference = 116444736000000000;
// Pieces of the read-back: large enough that the disk streams, and a whole
// number of sectors of any disk.
constexpr std::size_t kReadBackPiece = 4 << 20;
// The least alignment unbuffered reads get: a page, a multiple of every
// common sector size, for a volume that does not tell its own.
constexpr std::size_t kPage = 4096;

HANDLE win_handle(const NativeHandle& handle) { return reinterpret_cast<HANDLE>(handle.value); }
NativeHandle native_of(HANDLE handle) { return {reinterpret_cast<std::intptr_t>(handle)}; }

[[noreturn]] void fail(const std::string& action, const std::string& path,
                       const std::string& reason, const char* after_path = "") {
    throw FileError(action, path, reason, after_path);
}

[[noreturn]] void fail_last(const std::string& action, const std::string& path) {
    fail(action, path, system_message(::GetLastError()));
}

[[noreturn]] void fail_open(const std::string& path, const std::string& reason) {
    fail("open", path, reason, " for reading");
}

std::wstring wide_of(std::string_view utf8, const std::string& shown) {
    if (utf8.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                           static_cast<int>(utf8.size()), nullptr, 0);
    if (size <= 0) fail("open", shown, "the name is not valid UTF-8");
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                              static_cast<int>(utf8.size()), out.data(), size) != size)
        fail("open", shown, "the name is not valid UTF-8");
    return out;
}

bool is_missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The errors a file system gives for a name operation it does not implement
// (FAT has no hard links).
bool is_unsupported(DWORD error) {
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_PARAMETER || error == ERROR_CALL_NOT_IMPLEMENTED;
}

bool is_name_taken(DWORD error) {
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

// The \\?\ form lifts the old length limit, but also the normalisation every
// other program's paths get (a trailing dot or space dropped from a name), so
// it is only taken for a path too long without it.
std::wstring long_form(std::wstring path) {
    if (path.size() < kShortPathLimit || path.starts_with(L"\\\\?\\")) return path;
    if (path.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + path.substr(2);
    return L"\\\\?\\" + path;
}

// A folder's path in its ordinary form (GetFinalPathNameByHandleW gives the \\?\ one).
std::wstring short_form(std::wstring path) {
    if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
    if (path.starts_with(L"\\\\?\\") && path.size() >= 6 && path[5] == L':') return path.substr(4);
    return path;
}

std::wstring absolute_of(const std::wstring& path, const std::string& shown) {
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) fail_open(shown, system_message(::GetLastError()));
    std::wstring out(size, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), size, out.data(), nullptr);
    if (length == 0 || length >= size) fail_open(shown, system_message(::GetLastError()));
    out.resize(length);
    return out;
}

// The path the folder's handle resolved to (links on the way followed), so
// that names joined to it reach the folder that was opened. Where the file
// system cannot tell (some network and RAM drives), `fallback`: the folder,
// held open without delete sharing, is still where that path leads.
std::wstring resolved_path_of(HANDLE folder, std::wstring fallback) {
    const DWORD size = ::GetFinalPathNameByHandleW(folder, nullptr, 0, VOLUME_NAME_DOS);
    if (size == 0) return fallback;
    std::wstring out(size, L'\0');
    const DWORD length = ::GetFinalPathNameByHandleW(folder, out.data(), size, VOLUME_NAME_DOS);
    if (length == 0 || length >= size) return fallback;
    out.resize(length);
    return out;
}

std::int64_t ns_since_1970(std::int64_t ticks) { return (ticks - kEpochDifference) * 100; }
std::int64_t ticks_of(const FILETIME& time) {
    return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) |
                                     time.dwLowDateTime);
}

std::optional<FILE_BASIC_INFO> basic_info(HANDLE file) {
    FILE_BASIC_INFO info{};
    if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info))
        return std::nullopt;
    return info;
}

// Zero means "leave as it is" to the calls that set attributes, so no
// attributes at all are written as FILE_ATTRIBUTE_NORMAL.
DWORD attributes_to_write(DWORD attributes) {
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

bool set_attributes(HANDLE file, DWORD attributes) {
    FILE_BASIC_INFO info{};
    info.FileAttributes = attributes_to_write(attributes);
    return ::SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info) != 0;
}

bool set_read_only(HANDLE file, bool on) {
    const std::optional<FILE_BASIC_INFO> info = basic_info(file);
    if (!info) return false;
    const DWORD now = info->FileAttributes;
    const DWORD wanted = on ? now | FILE_ATTRIBUTE_READONLY : now & ~DWORD{FILE_ATTRIBUTE_READONLY};
    return wanted == now || set_attributes(file, wanted);
}

// A published file carries the read-only mark as asked and is never hidden,
// as its partial file was. The hidden mark goes first, in a write of its own:
// Wine keeps it in an extended attribute, which an ordinary user can no
// longer change once the mark has taken the file's write permission away.
bool set_published_attributes(HANDLE file, bool read_only) {
    const std::optional<FILE_BASIC_INFO> info = basic_info(file);
    if (!info) return false;
    const DWORD now = info->FileAttributes;
    if ((now & FILE_ATTRIBUTE_HIDDEN) != 0 &&
        !set_attributes(file, now & ~DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY}))
        return false;
    return set_read_only(file, read_only);
}

// A file created under another name than the one its texts show is the
// partial file of an output: hidden, as its dot-name is elsewhere, since
// Explorer shows dot-names. The fallback publish's placeholder has its own name.
DWORD attributes_for_new(const std::string& name, const std::string& shown_as) {
    return name_in(shown_as) == name ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_HIDDEN;
}

// Links and junctions are name surrogates: they stand for another file. Other
// reparse points (cloud placeholders, deduplicated files) hold the file's own
// data and are read like any file.
bool is_link(HANDLE file, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) return true;
    return IsReparseTagNameSurrogate(tag.ReparseTag);
}

const char* kind_of(HANDLE file, DWORD attributes) {
    if (is_link(file, attributes)) return "it is a symbolic link, not a regular file";
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "it is a folder, not a regular file";
    switch (::GetFileType(file)) {
        case FILE_TYPE_DISK:
            return nullptr;
        case FILE_TYPE_PIPE:
            return "it is a pipe, not a regular file";
        case FILE_TYPE_CHAR:
            return "it is a device, not a regular file";
        default:
            return "it is not a regular file";
    }
}

FileIdentity identity_from(HANDLE file, const std::string& shown) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) fail_last("read", shown);
    FileIdentity identity;
    identity.volume = info.dwVolumeSerialNumber;
    identity.file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    identity.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    identity.modified_ns = ns_since_1970(ticks_of(info.ftLastWriteTime));
    // FAT keeps no change time, nor does a file system that cannot answer
    // this: zero then on both sides of every comparison.
    if (const std::optional<FILE_BASIC_INFO> basic = basic_info(file))
        identity.changed_ns = ns_since_1970(basic->ChangeTime.QuadPart);
    return identity;
}

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

// The alignment unbuffered reads of `file` need: its volume's sector size,
// at least a page. Where the volume does not tell (before Windows 8, Wine),
// the page: a multiple of every common sector size.
std::size_t unbuffered_alignment(HANDLE file) {
    FILE_STORAGE_INFO info{};
    if (!::GetFileInformationByHandleEx(file, FileStorageInfo, &info, sizeof info)) return kPage;
    const std::size_t sector =
        std::max(info.LogicalBytesPerSector, info.PhysicalBytesPerSectorForAtomicity);
    return std::max(sector, kPage);
}

// Room for one piece of an unbuffered read, at an address that is a multiple
// of `align`, its size too. It may hold decrypted data: SecretBytes wipes it.
class AlignedPiece {
  public:
    explicit AlignedPiece(std::size_t align)
        : size_((kReadBackPiece + align - 1) / align * align),
          memory_(SecretBytes::unfilled(size_ + align)) {
        const auto address = reinterpret_cast<std::uintptr_t>(memory_.data());
        data_ = memory_.data() + (align - address % align) % align;
    }
    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }

  private:
    std::size_t size_;
    SecretBytes memory_;
    std::uint8_t* data_;
};

// A second handle to the job's own file (not to its name, which is the
// private temporary one), whose reads bypass the system's cache.
HANDLE unbuffered_reader(const FileHandle& file) {
    const HANDLE reader = ::ReOpenFile(win_handle(file.native), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN);
    if (reader == INVALID_HANDLE_VALUE) fail_last("read back", file.shown_as);
    return reader;
}

class WindowsFileSystem final : public FileSystem {
  public:
    FolderHandle open_folder_of(const std::string& path) override {
        FolderHandle folder;
        folder.prefix = std::string(folder_part(path));
        const std::wstring absolute =
            absolute_of(folder.prefix.empty() ? L"." : wide_of(folder.prefix, path), path);
        const std::wstring opened = long_form(absolute);
        // Opened for writing too, so that sync_folder can flush it; a folder
        // the user may only read is opened for reading only.
        const auto open_with = [&](DWORD access) {
            return ::CreateFileW(opened.c_str(), access,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE,  // no FILE_SHARE_DELETE
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        };
        HANDLE writable = open_with(GENERIC_READ | GENERIC_WRITE);
        OwnedHandle handle(writable != INVALID_HANDLE_VALUE ? writable : open_with(GENERIC_READ));
        if (!handle.valid()) fail_open(path, system_message(::GetLastError()));
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(handle.get(), &info))
            fail_open(path, system_message(::GetLastError()));
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            fail_open(path, "what should be its folder is a file");
        const std::wstring resolved = short_form(resolved_path_of(handle.get(), absolute));
        folder.resolved = utf8_of(resolved.data(), static_cast<int>(resolved.size()));
        if (folder.resolved.empty()) fail_open(path, "the name of its folder is not valid Unicode");
        folder.native = native_of(handle.release());
        return folder;
    }

    void close_folder(FolderHandle& folder) override {
        if (!folder.native.valid()) return;
        // Nothing is written through a folder's handle that its close could lose.
        ::CloseHandle(win_handle(folder.native));
        folder.native = {};
    }

    std::size_t name_limit(const FolderHandle& folder) override {
        // In UTF-16 units; a UTF-8 name has at least as many bytes as its
        // UTF-16 form has units, so the figure bounds the bytes safely.
        // A volume that does not say: 255, what every Windows file system takes.
        DWORD limit = 0;
        if (::GetVolumeInformationByHandleW(win_handle(folder.native), nullptr, 0, nullptr, &limit,
                                            nullptr, nullptr, 0) &&
            limit > 0)
            return limit;
        return 255;
    }

    FileHandle open_input(const FolderHandle& folder, const std::string& name) override {
        const std::string shown = folder.shown(name);
        // No write sharing: nobody rewrites the file in place while it is
        // read. Delete sharing lets an editor save over it; the identity
        // checks see that. Backup semantics, so that a folder is refused as
        // a folder rather than as "Access is denied". A program that holds
        // the file just saved (a virus scanner, the indexer) is waited out,
        // as for a rename or a deletion. An access denied is no hold here: it
        // fails at once.
        const std::wstring path = joined(folder, name, shown);
        HANDLE opened = INVALID_HANDLE_VALUE;
        const DWORD error = waiting_out_holds(
            [&] {
                opened = ::CreateFileW(path.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS |
                                           FILE_FLAG_SEQUENTIAL_SCAN,
                                       nullptr);
                return opened == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
            },
            open_may_be_held);
        OwnedHandle handle(opened);
        if (!handle.valid()) fail_open(shown, reason_after_wait(error, {path}));
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(handle.get(), &info))
            fail_open(shown, system_message(::GetLastError()));
        if (const char* kind = kind_of(handle.get(), info.dwFileAttributes)) fail_open(shown, kind);
        FileHandle file;
        file.name = name;
        file.shown_as = shown;
        file.opened_as = identity_from(handle.get(), shown);
        file.native = native_of(handle.release());
        return file;
    }

    // The cache manager reads ahead for FILE_FLAG_SEQUENTIAL_SCAN and drops
    // what was read; `again` needs nothing more here.
    std::size_t read(FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> out,
                     ReadAgain) override {
        std::size_t done = 0;
        while (done < out.size()) {
            OVERLAPPED position = at_offset(offset + done);
            const DWORD want = static_cast<DWORD>(std::min(out.size() - done, kMaxTransfer));
            DWORD got = 0;
            if (!::ReadFile(win_handle(file.native), out.data() + done, want, &got, &position)) {
                if (::GetLastError() == ERROR_HANDLE_EOF) break;
                fail_last("read", file.shown_as);
            }
            if (got == 0) break;
            done += got;
        }
        return done;
    }

    FileIdentity identity(const FileHandle& file) override {
        return identity_from(win_handle(file.native), file.shown_as);
    }

    // NTFS and ReFS stamp in 100 ns, exFAT in 10 ms, FAT in 2 s; any other
    // file system (a network share's, for one) is not told apart.
    std::optional<std::int64_t> time_step_ns(const FileHandle& file) override {
        wchar_t name[MAX_PATH + 1] = {};
        if (!::GetVolumeInformationByHandleW(win_handle(file.native), nullptr, 0, nullptr, nullptr,
                                             nullptr, name, MAX_PATH + 1))
            return std::nullopt;
        const std::wstring_view type(name);
        if (type == L"NTFS" || type == L"ReFS") return 100;
        if (type == L"exFAT") return 10'000'000;
        if (type == L"FAT" || type == L"FAT32") return 2'000'000'000;
        return std::nullopt;
    }

    std::optional<FileIdentity> identity_of(const FolderHandle& folder,
                                            const std::string& name) override {
        const std::string shown = folder.shown(name);
        // Attributes only: an open that no sharing mode of another program refuses.
        const OwnedHandle handle(::CreateFileW(
            joined(folder, name, shown).c_str(), FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!handle.valid()) {
            if (is_missing(::GetLastError())) return std::nullopt;
            fail_last("check", shown);
        }
        return identity_from(handle.get(), shown);
    }

    // A name longer than the folder's file system takes is said so here,
    // before any work: the system itself answers "not found" or "invalid".
    bool exists(const FolderHandle& folder, const std::string& name) override {
        const std::string shown = folder.shown(name);
        const std::size_t limit = name_limit(folder);
        if (wide_of(name, shown).size() > limit)
            fail("create", shown,
                 "the name is too long for its file system (at most " + std::to_string(limit) +
                     " characters)");
        // Reports a link itself, dangling or not.
        if (::GetFileAttributesW(joined(folder, name, shown).c_str()) != INVALID_FILE_ATTRIBUTES)
            return true;
        if (is_missing(::GetLastError())) return false;
        fail_last("check for", shown);
    }

    // The right to add a file, asked of the system by opening the folder
    // for it (which also meets a write-protected volume) and of the folder's
    // access list for this process's token (which Wine checks only there).
    std::optional<std::string> creation_refusal(const FolderHandle& folder) override {
        const std::wstring path = long_form(wide_of(folder.resolved, folder.shown("")));
        const OwnedHandle probe(::CreateFileW(
            path.c_str(), FILE_ADD_FILE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        const DWORD error = probe.valid() ? ERROR_SUCCESS : ::GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT)
            return system_message(error);
        if (may_add_file(path) == false) return system_message(ERROR_ACCESS_DENIED);
        return std::nullopt;
    }

    // How: see try_clear_read_only. Another program's hold is waited out, as
    // for a rename or a deletion.
    void clear_read_only(const FileHandle& file) override {
        const DWORD error = waiting_out_holds([&] { return try_clear_read_only(file); });
        if (error == ERROR_SUCCESS) return;
        if (error == kRenamedMeanwhile)
            fail("change the read-only mark of", file.shown_as, "it was renamed meanwhile");
        fail("change the read-only mark of", file.shown_as, reason_after_wait(error, {}));
    }

    // Windows decides a deletion by access lists (DELETE on the file, or
    // FILE_DELETE_CHILD on its folder, each perhaps by a group or a
    // privilege), which nothing short of the deletion itself tells for
    // certain, and by the read-only mark, which it refuses always: an input
    // that keeps its mark is refused before any work, with the way out.
    std::optional<std::string> removal_refusal(const FolderHandle&, const FileHandle& input,
                                               InputMark mark) override {
        if (mark == InputMark::Cleared) return std::nullopt;
        const std::optional<FILE_BASIC_INFO> info = basic_info(win_handle(input.native));
        if (!info || (info->FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return std::nullopt;
        return "it is read-only: clear Read-only in its Properties";
    }

    std::optional<FileHandle> create_new(const FolderHandle& folder, const std::string& name,
                                         const std::string& shown_as) override {
        OwnerOnlyAccess access;
        // Delete sharing lets the job rename the file while it is still open;
        // read sharing lets read_back open it again. No other writer.
        HANDLE handle = ::CreateFileW(
            joined(folder, name, shown_as).c_str(),
            GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_DELETE,
            access.attributes(shown_as), CREATE_NEW, attributes_for_new(name, shown_as), nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (is_name_taken(::GetLastError())) return std::nullopt;
            fail_last("create", shown_as);
        }
        FileHandle file;
        file.native = native_of(handle);
        file.name = name;
        file.shown_as = shown_as;
        return file;
    }

    // The clusters are allocated at once, without writing them; a volume
    // without room says so here, before any data is written. The read-back
    // relies on it too: NTFS keeps a file of up to about 700 bytes inside its
    // file record (metadata, read from the cache), and an allocation larger
    // than the record (every output reserves 128 KiB or more) moves the data
    // out to clusters, which it never moves back when the file is cut to its
    // size; unbuffered reads then read those clusters from the disk.
    void reserve(FileHandle& file, std::uint64_t size) override {
        if (size == 0) return;
        FILE_ALLOCATION_INFO info{};
        info.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
        if (::SetFileInformationByHandle(win_handle(file.native), FileAllocationInfo, &info,
                                         sizeof info))
            return;
        const DWORD error = ::GetLastError();
        // A file system that cannot reserve (a network drive) allocates as data comes.
        if (!is_unsupported(error)) fail("write", file.shown_as, system_message(error));
    }

    // The cache manager writes behind on its own; there is no hint to give.
    void write(FileHandle& file, std::span<const std::uint8_t> bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            OVERLAPPED position = at_offset(file.written + done);
            const DWORD want = static_cast<DWORD>(std::min(bytes.size() - done, kMaxTransfer));
            DWORD put = 0;
            if (!::WriteFile(win_handle(file.native), bytes.data() + done, want, &put, &position))
                fail_last("write", file.shown_as);
            if (put == 0) fail("write", file.shown_as, "the file system took none of the bytes");
            done += put;
        }
        file.written += done;
    }

    void truncate(FileHandle& file, std::uint64_t size) override {
        FILE_END_OF_FILE_INFO info{};
        info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
        if (!::SetFileInformationByHandle(win_handle(file.native), FileEndOfFileInfo, &info,
                                          sizeof info))
            fail_last("write", file.shown_as);
    }

    // The source's access list in place of the owner-only one (where it
    // cannot be copied, FAT keeps none, the file stays as private as it was
    // made), then the attributes (the read-only mark as asked, the partial
    // file's hidden one gone): last, since Wine turns an access list into
    // Unix permissions and so would drop the mark again.
    void set_final_access(const FileHandle& output, const FileHandle& source,
                          FinalAccess access) override {
        HANDLE handle = win_handle(output.native);
        const DWORD copy_error = copy_access_list(win_handle(source.native), handle);
        if (!set_published_attributes(handle, access == FinalAccess::ReadOnly))
            fail_last("set the read-only mark of", output.shown_as);
        if (copy_error != ERROR_SUCCESS)
            fail(
                "set the permissions of", output.shown_as,
                "the access list of its source could not be copied: " + system_message(copy_error));
    }

    void sync(FileHandle& file) override {
        if (!::FlushFileBuffers(win_handle(file.native))) fail_last("write", file.shown_as);
    }

    // Whole pieces at piece-aligned offsets, as unbuffered reads need; the
    // last one stops short at the end of the file.
    void read_back(FileHandle& file, std::uint64_t size,
                   const std::function<void(std::span<const std::uint8_t>)>& take) override {
        if (size == 0) return;
        const OwnedHandle reader(unbuffered_reader(file));
        AlignedPiece piece(unbuffered_alignment(reader.get()));
        for (std::uint64_t offset = 0; offset < size;) {
            OVERLAPPED position = at_offset(offset);
            DWORD got = 0;
            if (!::ReadFile(reader.get(), piece.data(), static_cast<DWORD>(piece.size()), &got,
                            &position) &&
                ::GetLastError() != ERROR_HANDLE_EOF)
                fail_last("read back", file.shown_as);
            if (got == 0) break;  // shorter than asked: the caller's digest tells
            take({piece.data(),
                  static_cast<std::size_t>(std::min<std::uint64_t>(got, size - offset))});
            offset += got;
            if (got < piece.size()) break;  // the end of the file
        }
    }

    void close(FileHandle& file) override {
        if (!file.native.valid()) return;
        HANDLE handle = win_handle(file.native);
        file.native = {};
        if (!::CloseHandle(handle)) fail_last("close", file.shown_as);
    }

    // MoveFileExW without MOVEFILE_REPLACE_EXISTING never replaces: the file
    // system itself refuses a taken name. MOVEFILE_WRITE_THROUGH is documented
    // to wait for the disk only for a move between volumes; the folder sync
    // that follows covers a rename within one.
    NameStep rename_no_replace(const FolderHandle& folder, const std::string& from,
                               const std::string& to) override {
        const std::string shown = folder.shown(to);
        const Move move(folder, from, to, shown);
        const DWORD error = move.wait_out_holds(MOVEFILE_WRITE_THROUGH);
        if (error == ERROR_SUCCESS) return NameStep::Done;
        if (is_name_taken(error)) return NameStep::NameTaken;
        if (is_unsupported(error)) return NameStep::Unsupported;
        fail("create", shown, move.why_failed(error));
    }

    // MoveFileExW renames without replacing on every Windows file system, so
    // this step is never needed; and the temporary name of a hard-linked
    // file that carries the read-only attribute could not be removed after
    // it. The job takes the placeholder way instead.
    NameStep link_no_replace(const FolderHandle&, const std::string&, const std::string&) override {
        return NameStep::Unsupported;
    }

    void rename_over(const FolderHandle& folder, const std::string& from,
                     const std::string& to) override {
        const std::string shown = folder.shown(to);
        const Move move(folder, from, to, shown);
        const DWORD error = move.wait_out_holds(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        if (error == ERROR_SUCCESS) return;
        if (is_unsupported(error))
            fail("create", shown, "the file system of its folder cannot rename files");
        fail("create", shown, move.why_failed(error));
    }

    // Windows documents no folder sync. FlushFileBuffers on the folder's
    // handle writes the folder's own metadata where the file system supports
    // it (NTFS, whose journal then holds the publish and the removal); where
    // the handle could only be opened for reading, or the file system refuses
    // (FAT, network drives, Wine on some hosts), this does nothing more, and
    // the removal is as durable as the file system's lazy writer makes it.
    void sync_folder(const FolderHandle& folder) override {
        if (::FlushFileBuffers(win_handle(folder.native))) return;
        const DWORD error = ::GetLastError();
        if (error != ERROR_ACCESS_DENIED && !is_unsupported(error) &&
            error != ERROR_INVALID_HANDLE && error != ERROR_WRITE_PROTECT)
            fail("write the folder", shown_folder(folder), system_message(error));
    }

    void remove(const FolderHandle& folder, const std::string& name) override {
        const std::string shown = folder.shown(name);
        const std::wstring path = joined(folder, name, shown);
        const DWORD error = waiting_out_holds([&] { return try_remove(path); });
        if (error == ERROR_SUCCESS) return;
        if (error == ERROR_FILE_READ_ONLY) fail("delete", shown, "it is marked read-only");
        fail("delete", shown, reason_after_wait(error, {path}));
    }

  private:
    // The folder as the user named it, without a closing separator unless
    // that is its root (a lone separator, "C:/" or "C:\").
    static std::string shown_folder(const FolderHandle& folder) {
        const std::string& prefix = folder.prefix;
        if (prefix.empty()) return ".";
        if (prefix.size() == 1 || (prefix.size() == 3 && prefix[1] == ':')) return prefix;
        return prefix.substr(0, prefix.size() - 1);
    }

    static std::wstring joined(const FolderHandle& folder, const std::string& name,
                               const std::string& shown) {
        std::wstring path = wide_of(folder.resolved, shown);
        if (!path.empty() && path.back() != L'\\') path += L'\\';
        return long_form(path + wide_of(name, shown));
    }

    // A rename of one name in a folder to another, tried again while
    // another program holds either file.
    struct Move {
        std::wstring source;
        std::wstring target;

        Move(const FolderHandle& folder, const std::string& from, const std::string& to,
             const std::string& shown)
            : source(joined(folder, from, shown)), target(joined(folder, to, shown)) {}

        DWORD wait_out_holds(DWORD flags) const {
            return waiting_out_holds([&] {
                return last_error_unless(::MoveFileExW(source.c_str(), target.c_str(), flags));
            });
        }

        std::string why_failed(DWORD error) const {
            return reason_after_wait(error, {source, target});
        }
    };

    // A read-only file is denied for good, not for a moment: no wait for it.
    static DWORD try_remove(const std::wstring& path) {
        if (::DeleteFileW(path.c_str())) return ERROR_SUCCESS;
        const DWORD error = last_error();
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_READONLY) != 0)
            return ERROR_FILE_READ_ONLY;
        return error;
    }

    // What clear_read_only reports when the path its handle resolved to no
    // longer held the file: the system's word for a file altered under its handle.
    static constexpr DWORD kRenamedMeanwhile = ERROR_FILE_INVALID;

    // The job's own output is open for writing, which lets its handle change
    // its attributes, wherever it has been renamed to since. The input was
    // opened for reading only; a second handle to the same file (not to its
    // name) may change its attributes. Wine, run by an ordinary user, refuses
    // that open for a read-only file; the path the handle resolves to now,
    // not the name it was opened by, takes the change then, and the handle
    // itself tells whether it reached this file. ERROR_SUCCESS, or why not.
    static DWORD try_clear_read_only(const FileHandle& file) {
        HANDLE own = win_handle(file.native);
        if (set_read_only(own, false)) return ERROR_SUCCESS;  // else refused: see above
        const OwnedHandle second(
            ::ReOpenFile(own, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
        if (second.valid()) return last_error_unless(set_read_only(second.get(), false));
        const std::wstring path = short_form(resolved_path_of(own, {}));
        const std::optional<FILE_BASIC_INFO> info = basic_info(own);
        if (path.empty() || !info) return last_error();
        if ((info->FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return ERROR_SUCCESS;
        const DWORD wanted = info->FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
        if (!::SetFileAttributesW(long_form(path).c_str(), attributes_to_write(wanted)))
            return last_error();
        const std::optional<FILE_BASIC_INFO> after = basic_info(own);
        if (!after || (after->FileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
            return kRenamedMeanwhile;
        return ERROR_SUCCESS;
    }
};

}  // namespace

FileSystem& platform_file_system() {
    static WindowsFileSystem instance;
    return instance;
}

}  // namespace core
