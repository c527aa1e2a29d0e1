#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace core {

// The one shape of every failure text a job reports:
// Cannot <action> "<path>"<after_path>: <reason>
inline std::string failure_text(std::string_view action, std::string_view path,
                                std::string_view reason, std::string_view after_path = {}) {
    std::string text = "Cannot ";
    text.append(action).append(" \"").append(path).append("\"");
    text.append(after_path).append(": ").append(reason);
    return text;
}

// A file-system failure. Its text (made by failure_text) is complete and shown
// to the user as it is.
class FileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct FileHandle {
    int fd = -1;
    std::string path;        // the file's actual name
    std::string shown_as;    // the name failure texts use: a temporary file is shown as its target
    std::uint64_t size = 0;  // at open time, for inputs
};

struct MappedRegion {
    void* data = nullptr;
    std::size_t size = 0;
};

// The one seam through which the file jobs touch the disk. Each member is a
// single step that can fail on its own, so tests can fail the k-th call and
// check that nothing is lost whichever step breaks.
class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // Opens an existing regular file for reading, never following a symbolic
    // link and never blocking (a FIFO or device is refused, not read).
    virtual FileHandle open_input(const std::string& path) = 0;
    virtual MappedRegion map_input(const FileHandle& file) = 0;
    // Whether anything at all (file, folder, link, even a dangling one) has this name.
    virtual bool exists(const std::string& path) = 0;
    // On: remove every write bit. Off: add the owner's write bit.
    virtual void set_read_only(const std::string& path, bool on) = 0;

    // Creates a new, empty file under a fresh name in the folder of
    // `final_path`, with the mode a plain create gives (0666 less the umask).
    virtual FileHandle create_temp_beside(const std::string& final_path) = 0;
    // Reserves `size` bytes on disk and sets the file's length to it, so
    // writing through a mapping cannot fail for lack of space.
    virtual void reserve(const FileHandle& file, std::size_t size) = 0;
    virtual MappedRegion map_output(const FileHandle& file, std::size_t size) = 0;
    virtual void truncate(const FileHandle& file, std::size_t size) = 0;
    virtual void make_read_only(const FileHandle& file) = 0;
    virtual void sync(const FileHandle& file) = 0;
    // Gives `temp` the name `final_path`; fails if that name is taken.
    virtual void publish(const std::string& temp, const std::string& final_path) = 0;
    // Makes the folder's entries (a publish, a removal) durable.
    virtual void sync_folder_of(const std::string& path) = 0;

    // Hints for large files. They never fail and may do nothing at all.
    // The pages of `region` in [offset, offset + size) will not be used again:
    // drop them from the process's resident memory (the file keeps its data).
    virtual void release_pages(const MappedRegion& /*region*/, std::size_t /*offset*/,
                               std::size_t /*size*/) {}
    // Makes the pages of a writable `region` in [offset, offset + size)
    // resident and writable ahead of use, so the writer does not stop to fault
    // them in. Called on a helper thread while the job works on.
    virtual void prepare_pages(const MappedRegion& /*region*/, std::size_t /*offset*/,
                               std::size_t /*size*/) {}
    // Starts writing [offset, offset + size) of the file to disk, so that the
    // final sync has less left to wait for.
    virtual void start_writeback(const FileHandle& /*file*/, std::size_t /*offset*/,
                                 std::size_t /*size*/) {}

    virtual void unmap(const FileHandle& file, MappedRegion& region) = 0;
    virtual void close(FileHandle& file) = 0;
    virtual void remove(const std::string& path) = 0;
};

// The real file system of this platform.
FileSystem& platform_file_system();

// Copies `size` bytes from a file mapping. Returns false, having copied only
// part, when a page of the source has vanished or cannot be read (the file was
// truncated meanwhile, or the disk failed): the access that would otherwise
// kill the process with SIGBUS ends the copy instead. Safe on any thread.
[[nodiscard]] bool copy_from_mapping(void* to, const void* from, std::size_t size) noexcept;

}  // namespace core
