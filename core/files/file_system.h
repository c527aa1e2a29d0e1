#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/base/secret.h"

namespace core {

// A path as the texts the user reads show it. On Windows '\\' is the
// system's own separator, and '/' (which no name there holds) becomes it.
inline std::string shown_path(std::string_view path) {
    std::string shown(path);
#ifdef _WIN32
    for (char& c : shown)
        if (c == '/') c = '\\';
#endif
    return shown;
}

// The one shape of every failure text a job reports:
// Cannot <action> "<path>"<after_path>: <reason>
inline std::string failure_text(std::string_view action, std::string_view path,
                                std::string_view reason, std::string_view after_path = {}) {
    std::string text = "Cannot ";
    text.append(action).append(" \"").append(shown_path(path)).append("\"");
    text.append(after_path).append(": ").append(reason);
    return text;
}

// A file-system failure. Its text (made by failure_text) is complete and shown
// to the user as it is. One made from its parts keeps its reason too, for a
// caller that tells the failure again in its own words.
class FileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    FileError(std::string_view action, std::string_view path, std::string_view reason,
              std::string_view after_path = {})
        : std::runtime_error(failure_text(action, path, reason, after_path)), reason_(reason) {}

    // The reason it was made with, else its whole text.
    std::string reason() const { return reason_.empty() ? what() : reason_; }

  private:
    std::string reason_;
};

// What the platform hands out for an open file or folder (a descriptor, a
// HANDLE). Only the platform's own implementation looks inside.
struct NativeHandle {
    std::intptr_t value = -1;
    bool valid() const { return value != -1; }
};

// What ends a folder's part of a path: '/' everywhere, and '\\' too on
// Windows, where it is the system's own separator (on POSIX it is a letter).
#ifdef _WIN32
inline constexpr std::string_view kPathSeparators = "/\\";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif

// The position of the last separator in `path`, or npos.
inline std::size_t last_separator(std::string_view path) {
    return path.find_last_of(kPathSeparators);
}

// The path up to and including its last separator, or nothing for a bare name.
inline std::string_view folder_part(std::string_view path) {
    const std::size_t separator = last_separator(path);
    return separator == std::string_view::npos ? std::string_view{} : path.substr(0, separator + 1);
}

// The file's own name: what follows the last separator, or the whole path.
inline std::string_view name_in(std::string_view path) {
    const std::size_t separator = last_separator(path);
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

// A folder opened once per job. Every later step names files relative to it,
// so a folder swapped for a link meanwhile cannot redirect the job.
struct FolderHandle {
    NativeHandle native;
    std::string prefix;  // the user's path up to and including its last separator
    // Where the platform has no calls relative to a folder (Windows): the path
    // the open resolved the folder to, UTF-8, which later names are joined to.
    std::string resolved;
    std::string shown(std::string_view name) const { return prefix + std::string(name); }
};

// What identifies a file's content without reading it: if any of it differs,
// the name no longer holds what was read.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

class DirectOutput;

struct FileHandle {
    NativeHandle native;
    std::string name;        // the file's name in its folder
    std::string shown_as;    // the name failure texts use: a temporary file is shown as its target
    FileIdentity opened_as;  // for inputs: what the open found (its size too), taken with the open
    // How far the file has been written in order, and how much of it the
    // platform has been told to write back and release: hints only.
    std::uint64_t written = 0;
    std::uint64_t written_back = 0;
    std::uint64_t released = 0;
    // An output that the platform writes past its cache, where it does so.
    std::shared_ptr<DirectOutput> direct;
};

// How a name-changing step ended when it did not fail outright.
enum class NameStep { Done, NameTaken, Unsupported };

// Who may do what with a finished output, derived from the file it comes from:
// never readable by more people than that file.
enum class FinalAccess {
    ReadOnly,  // its read permissions, every write permission removed
    Writable,  // its read permissions and the owner's write permission
};

// What the job does with its input's read-only mark before it deletes the
// input: a decryption clears the mark its companion carries by design; an
// encryption leaves the user's own mark alone.
enum class InputMark { Kept, Cleared };

// Whether bytes just read will be read again by the same job.
enum class ReadAgain { No, Yes };

// The one seam through which the file jobs touch the disk. Each member is a
// single step that can fail on its own (throwing FileError that names the
// file), so tests can fail the k-th call and check that nothing is lost
// whichever step breaks. Performance hints (read-ahead, writeback, releasing
// the cache) are the implementation's own business.
class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // Opens the folder that holds `path`. Links on the way are followed: this
    // is where the job's folder is resolved, once.
    virtual FolderHandle open_folder_of(const std::string& path) = 0;
    virtual void close_folder(FolderHandle& folder) = 0;
    // The longest file name the folder's file system takes, in bytes.
    virtual std::size_t name_limit(const FolderHandle& folder) = 0;

    // Opens an existing regular file for reading, never following a symbolic
    // link and never blocking (a FIFO or device is refused, not read).
    virtual FileHandle open_input(const FolderHandle& folder, const std::string& name) = 0;
    // Reads up to out.size() bytes at `offset`; fewer only at the end of the file.
    virtual std::size_t read(FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> out,
                             ReadAgain again) = 0;
    virtual FileIdentity identity(const FileHandle& file) = 0;
    // The step in which the file's file system stamps its times (a change
    // within one step can leave them as they were), or nothing where it
    // cannot be told.
    virtual std::optional<std::int64_t> time_step_ns(const FileHandle&) { return std::nullopt; }
    // What the name holds now, without following a link; nothing if it is gone.
    virtual std::optional<FileIdentity> identity_of(const FolderHandle& folder,
                                                    const std::string& name) = 0;
    // Whether anything at all (file, folder, link, even a dangling one) has this name.
    virtual bool exists(const FolderHandle& folder, const std::string& name) = 0;
    // Why this process could not delete the input from its folder at the
    // job's end (a shared folder where only a file's owner may, a read-only
    // mark that the system honours and the job keeps), or nothing.
    virtual std::optional<std::string> removal_refusal(const FolderHandle& folder,
                                                       const FileHandle& input, InputMark mark) = 0;
    // Why this process could not create a file in the folder (no right to
    // write it, a read-only volume), or nothing; nothing, too, when it cannot
    // be told without creating one.
    virtual std::optional<std::string> creation_refusal(const FolderHandle& folder) = 0;
    // Gives the owner the right to write the file.
    virtual void clear_read_only(const FileHandle& file) = 0;

    // Creates a new, empty file that only its owner can read or write; nothing
    // when the name is taken.
    virtual std::optional<FileHandle> create_new(const FolderHandle& folder,
                                                 const std::string& name,
                                                 const std::string& shown_as) = 0;
    // Reserves `size` bytes on disk when the file system can, so that running
    // out of space shows before the data is written.
    virtual void reserve(FileHandle& file, std::uint64_t size) = 0;
    // Appends all of `bytes` at file.written.
    virtual void write(FileHandle& file, std::span<const std::uint8_t> bytes) = 0;
    // Where the platform can take bytes without a copy: room for up to
    // `size` bytes to append, filled in place and then appended, the first
    // `used` of them, by write_area(). Empty where it cannot (the default):
    // the caller then writes from a buffer of its own.
    virtual std::span<std::uint8_t> output_area(FileHandle& file, std::size_t size) {
        (void)file;
        (void)size;
        return {};
    }
    virtual void write_area(FileHandle& file, std::size_t used) {
        (void)file;
        (void)used;
    }
    // Memory for a job's large buffers, each byte of which it writes before
    // reading it, so left unfilled; backed by large pages where the platform
    // grants them to an ordinary program (the default: small ones).
    virtual SecretBytes large_buffer(std::size_t size) { return SecretBytes::unfilled(size); }
    virtual void truncate(FileHandle& file, std::uint64_t size) = 0;
    virtual void set_final_access(const FileHandle& output, const FileHandle& source,
                                  FinalAccess access) = 0;
    // Makes the file's data and size durable.
    virtual void sync(FileHandle& file) = 0;
    // Reads the synced file from its start as the disk holds it, past every
    // cache the platform lets a program bypass, and hands the bytes to `take`
    // in order, up to `size` of them (fewer if the disk holds fewer). The
    // caller compares them with what it wrote: a disk may acknowledge writes
    // it never stores.
    virtual void read_back(FileHandle& file, std::uint64_t size,
                           const std::function<void(std::span<const std::uint8_t>)>& take) = 0;
    virtual void close(FileHandle& file) = 0;

    // Renames `from` to `to` in the folder unless `to` is taken.
    virtual NameStep rename_no_replace(const FolderHandle& folder, const std::string& from,
                                       const std::string& to) = 0;
    // Gives the file `from` the second name `to` unless `to` is taken.
    virtual NameStep link_no_replace(const FolderHandle& folder, const std::string& from,
                                     const std::string& to) = 0;
    // Renames `from` to `to`, replacing what `to` holds.
    virtual void rename_over(const FolderHandle& folder, const std::string& from,
                             const std::string& to) = 0;
    // Makes the folder's entries (a publish, a removal) durable.
    virtual void sync_folder(const FolderHandle& folder) = 0;
    virtual void remove(const FolderHandle& folder, const std::string& name) = 0;
};

// The real file system of this platform.
FileSystem& platform_file_system();

}  // namespace core
