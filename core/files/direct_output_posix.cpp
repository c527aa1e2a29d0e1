#include "direct_output_posix.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "file_system.h"

namespace core {

namespace {

constexpr std::size_t kPage = 4096;
static_assert(DirectOutput::kChunkSize % kPage == 0 && DirectOutput::kMaxArea % kPage == 0);

bool is_power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

bool set_direct(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
}

// The alignment direct reads and writes of `fd` need, where the file
// system states one that the chunks below can keep.
struct DirectAlignment {
    std::size_t memory = 0;
    std::size_t offset = 0;
};

std::optional<DirectAlignment> direct_alignment(int fd) {
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &info) != 0 ||
        !(info.stx_mask & STATX_DIOALIGN))
        return std::nullopt;
    const DirectAlignment align{info.stx_dio_mem_align, info.stx_dio_offset_align};
    if (!is_power_of_two(align.memory) || !is_power_of_two(align.offset) ||
        align.offset > DirectOutput::kChunkSize || align.memory > kPage)
        return std::nullopt;
    return align;
}

FileError read_back_failure(const std::string& shown_as, const std::string& reason) {
    return FileError(failure_text("read back", shown_as, reason));
}

FileError read_back_failure(const std::string& shown_as, int error) {
    return read_back_failure(shown_as, std::strerror(error));
}

// Whether a page of the file's first `size` bytes is in the cache, or nothing
// where that cannot be told: no mapping, or a file neither ours nor root's,
// for which mincore() answers "all of them" whatever the cache holds. On
// tmpfs the cache is where the file is kept, so it has no other disk.
std::optional<bool> any_page_cached(int fd, std::uint64_t size) {
    struct statfs volume {};
    struct stat info {};
    if (::fstatfs(fd, &volume) != 0 || volume.f_type == TMPFS_MAGIC ||
        volume.f_type == RAMFS_MAGIC || ::fstat(fd, &info) != 0 ||
        (info.st_uid != ::geteuid() && ::geteuid() != 0))
        return std::nullopt;
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return std::nullopt;
    constexpr std::uint64_t kWindow = std::uint64_t{1} << 30;
    std::vector<unsigned char> resident((std::min(size, kWindow) + kPage - 1) / kPage);
    bool cached = false;
    bool told = true;
    for (std::uint64_t offset = 0; offset < size && told && !cached; offset += kWindow) {
        const auto length = static_cast<std::size_t>(std::min(kWindow, size - offset));
        told = ::mincore(static_cast<std::uint8_t*>(mapped) + offset, length, resident.data()) == 0;
        const std::size_t pages = (length + kPage - 1) / kPage;
        cached = told && std::any_of(resident.begin(), resident.begin() + pages,
                                     [](unsigned char page) { return (page & 1) != 0; });
    }
    ::munmap(mapped, size);
    if (!told) return std::nullopt;
    return cached;
}

// Empties the cache of the file, so that the plain reads below come from the
// disk. Every clean page goes; a page that another program has mapped stays,
// and then the disk cannot be read.
void drop_cached_pages(int fd, std::uint64_t size, const std::string& shown_as) {
    if (const int error = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); error != 0)
        throw read_back_failure(shown_as,
                                std::string("the system's cache of it could not be emptied (") +
                                    std::strerror(error) + "), so the disk could not be read");
    if (any_page_cached(fd, size).value_or(false))
        throw read_back_failure(shown_as,
                                "another program holds it in the system's cache, so the "
                                "disk could not be read");
}

// Pieces of the read-back: as large as a direct write's chunk, so that the
// disk streams while the digest costs a small share of each piece's time.
constexpr std::size_t kReadBackPiece = 4 << 20;

}  // namespace

// Without O_DIRECT, POSIX_FADV_DONTNEED drops the file's clean pages (every
// one is clean after the sync), so the plain reads that follow come from the
// disk. Every file system that keeps its data in the page cache honours it:
// ext4, xfs, btrfs, vfat, exfat, ntfs3 and FUSE's cached files alike; a
// network file system reads from its server, which is the disk it has. A FUSE
// program reads what it returns from wherever it likes: exfat-fuse and
// ntfs-3g from the system's cache of the device, which no job can empty.
// Where the direct switch fails, the cache path does the same work.
void read_back_from_disk(int fd, std::uint64_t size, const std::string& shown_as,
                         const std::function<void(std::span<const std::uint8_t>)>& take) {
    if (size == 0) return;
    const std::optional<DirectAlignment> align = direct_alignment(fd);
    const bool direct = align && set_direct(fd, true);
    if (!direct) drop_cached_pages(fd, size, shown_as);
    // No larger than the file: a small job does not pay for clearing 4 MiB.
    const std::size_t unit = align ? std::max(kPage, align->offset) : kPage;
    const std::size_t piece_size = static_cast<std::size_t>(std::min<std::uint64_t>(
        kReadBackPiece, (std::max<std::uint64_t>(size, 1) + unit - 1) / unit * unit));
    SecretBytes memory(piece_size + kPage);  // decrypted data passes through it
    const auto address = reinterpret_cast<std::uintptr_t>(memory.data());
    std::uint8_t* piece = memory.data() + (kPage - address % kPage) % kPage;
    int error = 0;
    for (std::uint64_t offset = 0; offset < size && error == 0;) {
        // Whole pieces at aligned offsets: a direct read stops short at the end of the file.
        const ssize_t n = ::pread(fd, piece, piece_size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
        } else if (n == 0) {
            break;  // shorter than written: the digest tells
        } else {
            const std::size_t got =
                static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t(n), size - offset));
            take({piece, got});
            // Released as read, so a large output does not fill the cache again:
            // for memory only, since the pages ahead were dropped before the first read.
            if (!direct) ::posix_fadvise(fd, static_cast<off_t>(offset), n, POSIX_FADV_DONTNEED);
            offset += static_cast<std::uint64_t>(n);
        }
    }
    if (direct && !set_direct(fd, false) && error == 0) error = errno;
    if (error != 0) throw read_back_failure(shown_as, error);
}

int write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

std::unique_ptr<DirectOutput> DirectOutput::start(int fd, std::uint64_t offset,
                                                  const std::string& shown_as) {
    // Every chunk starts a whole number of pages after the first.
    const std::optional<DirectAlignment> align = direct_alignment(fd);
    if (!align || offset % align->offset != 0) return nullptr;
    const std::size_t mem_align = align->memory;
    const std::size_t offset_align = align->offset;
    std::unique_ptr<DirectOutput> output;
    try {
        output.reset(new DirectOutput(fd, offset, mem_align, offset_align, shown_as));
    } catch (const std::system_error&) {
        return nullptr;  // no thread: the cache path does the same work
    }
    if (!set_direct(fd, true)) {
        output->end_direct_writes();
        return nullptr;
    }
    return output;
}

DirectOutput::DirectOutput(int fd, std::uint64_t offset, std::size_t mem_align,
                           std::size_t offset_align, std::string shown_as)
    : fd_(fd),
      offset_align_(offset_align),
      shown_as_(std::move(shown_as)),
      memory_(kChunks * kChunkStride + mem_align),
      next_offset_(offset) {
    const auto address = reinterpret_cast<std::uintptr_t>(memory_.data());
    aligned_ = memory_.data() + (mem_align - address % mem_align) % mem_align;
    for (std::size_t i = 1; i < kChunks; ++i) free_.push_back(i);
    writer_ = std::thread([this] { run_writer(); });
}

// A job that failed drops what is still queued: its output is discarded.
DirectOutput::~DirectOutput() {
    stop();
    end_direct_writes();
}

void DirectOutput::stop() noexcept {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void DirectOutput::append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kMaxArea);
        std::memcpy(area(n).data(), bytes.data(), n);
        commit(n);
        bytes = bytes.subspan(n);
    }
}

std::span<std::uint8_t> DirectOutput::area(std::size_t size) {
    return {chunk(current_) + filled_, std::min(size, kMaxArea)};
}

void DirectOutput::commit(std::size_t used) {
    filled_ += used;
    if (filled_ < kChunkSize) return;
    const std::size_t over = filled_ - kChunkSize;
    const std::size_t next = take_free_chunk();
    std::memcpy(chunk(next), chunk(current_) + kChunkSize, over);
    hand_over(kChunkSize);
    current_ = next;
    filled_ = over;
}

void DirectOutput::finish() {
    // The tail stays in the chunk: the writer only reads the part before it.
    const std::size_t whole = filled_ / offset_align_ * offset_align_;
    const std::uint64_t tail_offset = next_offset_ + whole;
    if (whole > 0) hand_over(whole);
    wait_until_written();
    end_direct_writes();
    const int error = write_at(fd_, {chunk(current_) + whole, filled_ - whole}, tail_offset);
    if (error != 0) throw write_failure(error);
    filled_ = 0;
}

void DirectOutput::hand_over(std::size_t size) {
    {
        const std::lock_guard lock(mutex_);
        if (error_ == 0) {
            queue_.push_back({current_, next_offset_, size});
            ++in_flight_;
        } else {
            free_.push_back(current_);
        }
    }
    changed_.notify_all();
    next_offset_ += size;
    throw_if_failed();
}

std::size_t DirectOutput::take_free_chunk() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty(); });
    const std::size_t index = free_.back();
    free_.pop_back();
    return index;
}

void DirectOutput::wait_until_written() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return in_flight_ == 0; });
    lock.unlock();
    throw_if_failed();
}

void DirectOutput::throw_if_failed() const {
    const std::lock_guard lock(mutex_);
    if (error_ != 0) throw write_failure(error_);
}

FileError DirectOutput::write_failure(int error) const {
    return FileError(failure_text("write", shown_as_, std::strerror(error)));
}

void DirectOutput::run_writer() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, nothing left
        const Job job = queue_.front();
        queue_.pop_front();
        lock.unlock();
        const int error = write_all(job);
        lock.lock();
        if (error != 0 && error_ == 0) error_ = error;
        free_.push_back(job.chunk);
        --in_flight_;
        changed_.notify_all();
    }
}

int DirectOutput::write_all(const Job& job) {
    const int error = write_at(fd_, {chunk(job.chunk), job.size}, job.offset);
    if (error != EINVAL) return error;
    // A file system that states an alignment and still refuses the write:
    // this chunk and the rest go through the cache.
    end_direct_writes();
    return write_at(fd_, {chunk(job.chunk), job.size}, job.offset);
}

void DirectOutput::end_direct_writes() {
    const std::lock_guard lock(mutex_);
    if (!direct_) return;
    direct_ = false;
    set_direct(fd_, false);
}

}  // namespace core
