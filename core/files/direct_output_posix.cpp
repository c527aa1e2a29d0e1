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
// Direct reads and writes take SecretBytes' memory as it comes.
static_assert(SecretBytes::kPageAlignment == kPage);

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
    return FileError("read back", shown_as, reason);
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

// Pieces of the read-back: as large as two direct writes' chunks, so that
// each read keeps the disk streaming.
constexpr std::size_t kReadBackPiece = 4 << 20;

// The descriptor the read-back reads through: a second one, opened on the
// file itself (not its name) for reading only and past the cache from its
// open, so the job's own descriptor, its flags and the state its writes left
// in it take no part; else the job's own, switched to direct reads.
class ReadBackSource {
  public:
    // Where neither reads past the cache, the cache is emptied (or the job
    // fails), so that the plain reads come from the disk.
    ReadBackSource(int fd, std::uint64_t size, const std::string& shown_as)
        : job_fd_(fd), align_(direct_alignment(fd)) {
        if (align_) open_second(fd);
        if (fd_ < 0) {
            fd_ = fd;
            direct_ = align_ && set_direct(fd, true);
        }
        if (!direct_) drop_cached_pages(fd_, size, shown_as);
    }
    ~ReadBackSource() {
        if (fd_ != job_fd_) ::close(fd_);  // read only: its close has nothing to report
    }
    ReadBackSource(const ReadBackSource&) = delete;
    ReadBackSource& operator=(const ReadBackSource&) = delete;

    int fd() const { return fd_; }
    bool direct() const { return direct_; }
    // What piece sizes and offsets must be a multiple of.
    std::size_t unit() const { return align_ ? std::max(kPage, align_->offset) : kPage; }
    // Gives the errno of a failure to put the job's descriptor back, else 0.
    int restore() {
        if (fd_ != job_fd_ || !direct_) return 0;
        direct_ = false;
        return set_direct(job_fd_, false) ? 0 : errno;
    }

  private:
    // Through /proc, the one way to open a file by its descriptor on Linux
    // (the entry is a link the kernel resolves to the open file itself, so
    // it must be followed); where it is not mounted, the job's descriptor does.
    void open_second(int fd) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const int second = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        if (second < 0) return;
        struct stat mine {};
        struct stat opened {};
        if (::fstat(fd, &mine) != 0 || ::fstat(second, &opened) != 0 ||
            mine.st_dev != opened.st_dev || mine.st_ino != opened.st_ino) {
            ::close(second);
            return;
        }
        fd_ = second;
        direct_ = true;
    }

    const int job_fd_;
    const std::optional<DirectAlignment> align_;
    int fd_ = -1;
    bool direct_ = false;
};

// One piece of the read-back: its aligned room and what the read gave.
struct ReadBackPiece {
    explicit ReadBackPiece(std::size_t size)
        : memory(large_page_buffer(size)), data(memory.data()), room(size) {}
    SecretBytes memory;  // on a page, as direct reads need; decrypted data passes through it
    std::uint8_t* data = nullptr;
    std::size_t room = 0;
    std::size_t got = 0;
};

// Reads the pieces in order; the bytes past `size` (a direct read stops at
// the end of the file only) are left out of `got`. Gives the errno of a
// failure, else 0; a file shorter than `size` ends with a short piece.
class PieceReader {
  public:
    PieceReader(const ReadBackSource& source, std::uint64_t size) : source_(source), size_(size) {}
    bool done() const { return offset_ >= size_ || ended_; }
    int read(ReadBackPiece& piece) {
        piece.got = 0;
        while (true) {
            const ssize_t n =
                ::pread(source_.fd(), piece.data, piece.room, static_cast<off_t>(offset_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) ended_ = true;  // shorter than written: the digest tells
            piece.got = static_cast<std::size_t>(
                std::min<std::uint64_t>(std::uint64_t(n), size_ - offset_));
            // Released as read, so a large output does not fill the cache again.
            if (!source_.direct() && n > 0)
                ::posix_fadvise(source_.fd(), static_cast<off_t>(offset_), n, POSIX_FADV_DONTNEED);
            offset_ += static_cast<std::uint64_t>(n);
            return 0;
        }
    }

  private:
    const ReadBackSource& source_;
    const std::uint64_t size_;
    std::uint64_t offset_ = 0;
    bool ended_ = false;
};

// Two pieces: a thread of its own reads the next one from the disk while the
// caller's `take` (the digest) passes over the last, so the disk never waits
// for the digest. Only outputs of more than one piece pay for the thread.
class OverlappedReadBack {
  public:
    OverlappedReadBack(PieceReader& reader, std::size_t piece_size)
        : reader_(reader), pieces_{ReadBackPiece(piece_size), ReadBackPiece(piece_size)} {
        thread_ = std::thread([this] { run(); });
    }
    ~OverlappedReadBack() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    OverlappedReadBack(const OverlappedReadBack&) = delete;
    OverlappedReadBack& operator=(const OverlappedReadBack&) = delete;

    // Hands every piece to `take` in order; gives the read's errno, else 0.
    int hand_over(const std::function<void(std::span<const std::uint8_t>)>& take) {
        for (std::size_t next = 0;; ++next) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return ready_ > next || finished_; });
            if (ready_ <= next) return error_;
            ReadBackPiece& piece = pieces_[next % 2];
            lock.unlock();
            if (piece.got > 0) take({piece.data, piece.got});
            lock.lock();
            ++taken_;
            lock.unlock();
            changed_.notify_all();
        }
    }

  private:
    void run() {
        for (std::size_t next = 0;; ++next) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return next < taken_ + 2 || stopping_; });
            if (stopping_ || reader_.done()) break;
            lock.unlock();
            const int error = reader_.read(pieces_[next % 2]);
            lock.lock();
            if (error != 0) {
                error_ = error;
                break;
            }
            ++ready_;
            lock.unlock();
            changed_.notify_all();
        }
        {
            const std::lock_guard lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
    }

    PieceReader& reader_;
    ReadBackPiece pieces_[2];
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t ready_ = 0;  // pieces read so far
    std::size_t taken_ = 0;  // pieces the caller is done with
    int error_ = 0;
    bool finished_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once everything above exists
};

int read_in_turn(PieceReader& reader, std::size_t piece_size,
                 const std::function<void(std::span<const std::uint8_t>)>& take) {
    ReadBackPiece piece(piece_size);
    while (!reader.done()) {
        if (const int error = reader.read(piece)) return error;
        if (piece.got > 0) take({piece.data, piece.got});
    }
    return 0;
}

int read_pieces(const ReadBackSource& source, std::uint64_t size,
                const std::function<void(std::span<const std::uint8_t>)>& take) {
    // No larger than the file: a small job does not pay for clearing 4 MiB.
    const std::size_t unit = source.unit();
    const std::uint64_t whole = (std::max<std::uint64_t>(size, 1) + unit - 1) / unit * unit;
    const std::size_t piece_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadBackPiece, whole));
    PieceReader reader(source, size);
    if (size <= piece_size) return read_in_turn(reader, piece_size, take);
    std::optional<OverlappedReadBack> overlapped;
    try {
        overlapped.emplace(reader, piece_size);
    } catch (const std::system_error&) {
        return read_in_turn(reader, piece_size, take);  // no thread: the same reads in turn
    }
    return overlapped->hand_over(take);
}

}  // namespace

SecretBytes large_page_buffer(std::size_t size) {
    SecretBytes memory = SecretBytes::unfilled(size);
    if (size >= SecretBytes::kLargeAlignment) ::madvise(memory.data(), size, MADV_HUGEPAGE);
    return memory;
}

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
    ReadBackSource source(fd, size, shown_as);
    int error = 0;
    try {
        error = read_pieces(source, size, take);
    } catch (...) {
        source.restore();
        throw;
    }
    const int restored = source.restore();
    if (error == 0) error = restored;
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
    // The chunks start on pages (SecretBytes' memory does), even where the
    // file system takes less: a virtual disk whose host reads and writes
    // past its own cache copies every request from memory that is not
    // page-aligned into a bounce buffer first.
    std::unique_ptr<DirectOutput> output;
    try {
        output.reset(new DirectOutput(fd, offset, align->offset, shown_as));
    } catch (const std::system_error&) {
        return nullptr;  // no thread: the cache path does the same work
    }
    if (!set_direct(fd, true)) {
        output->end_direct_writes();
        return nullptr;
    }
    return output;
}

DirectOutput::DirectOutput(int fd, std::uint64_t offset, std::size_t offset_align,
                           std::string shown_as)
    : fd_(fd),
      offset_align_(offset_align),
      shown_as_(std::move(shown_as)),
      memory_(large_page_buffer(kChunks * kChunkStride)),
      next_offset_(offset) {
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
