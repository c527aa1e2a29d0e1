#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/base/secret.h"
#include "file_system.h"

namespace core {

// Writes all of `bytes` at `offset`, again after a signal; gives the errno of
// a failure, else 0. For the cache path and the direct one alike.
int write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// Reads the first `size` bytes of a synced file as the disk holds them and
// hands them to `take` in order: past the cache (O_DIRECT) where the file
// system states an alignment, else from a cache emptied of the file first.
// Throws FileError naming `shown_as`.
void read_back_from_disk(int fd, std::uint64_t size, const std::string& shown_as,
                         const std::function<void(std::span<const std::uint8_t>)>& take);

// Unfilled memory backed by large (2 MiB) pages where the system has them
// to give. A direct read or write from scattered small pages is split into
// small requests (about 511 KiB on a virtio disk); from a large page it
// goes out whole (4 MiB there, and 1 GiB jobs took half the time). And a
// job passes over its buffers again and again: each small page costs a
// fault and a translation (about 60 ms of CPU time in a 1 GiB job). A hint
// only: where it is refused, the small pages do the same work.
SecretBytes large_page_buffer(std::size_t size);

// Writes an output past the page cache (O_DIRECT), in whole chunks, on a
// thread of its own. Writing a gigabyte through the cache cost the job's
// writing stage about as much CPU time as the HMAC (copying into fresh
// pages, writing them back behind the writer, releasing them), on one of
// the job's two cores. Here the job fills the chunks in place (area() and
// commit()), the disk takes them from there, and the job's stages do not
// wait for the disk meanwhile. The bytes after the last whole alignment
// unit go through the cache at the end. Durability is unchanged: the caller
// still syncs the file after finish().
//
// Used only where the file system states its alignment for direct I/O
// (statx), and never for small files, where the thread and the chunks would
// cost more than they save.
class DirectOutput {
  public:
    // The chunks' size and count. One write is in flight at a time: ext4
    // takes its inode lock for each direct write into reserved space, and a
    // second writer thread only waited for it.
    static constexpr std::size_t kChunkSize = 2 << 20;
    static constexpr std::size_t kChunks = 8;
    // Room past each chunk's end: an area may run over it, and what does
    // moves to the start of the next chunk.
    static constexpr std::size_t kMaxArea = 256 << 10;

    // Switches `fd` to direct writes from `offset` on, or gives nothing
    // (nothing changed) where that cannot be: no stated alignment, an offset
    // or a chunk size it does not divide, no thread.
    static std::unique_ptr<DirectOutput> start(int fd, std::uint64_t offset,
                                               const std::string& shown_as);
    ~DirectOutput();
    DirectOutput(const DirectOutput&) = delete;
    DirectOutput& operator=(const DirectOutput&) = delete;

    // Appends `bytes`; throws FileError once an earlier write has failed.
    void append(std::span<const std::uint8_t> bytes);
    // Room for up to `size` (at most kMaxArea) bytes at the end of what was
    // appended, to be filled in place; commit() appends the first `used`.
    std::span<std::uint8_t> area(std::size_t size);
    void commit(std::size_t used);
    // Writes everything appended, the tail through the cache, and leaves the
    // descriptor as it was before start(). Throws FileError.
    void finish();

  private:
    struct Job {
        std::size_t chunk;
        std::uint64_t offset;
        std::size_t size;
    };

    DirectOutput(int fd, std::uint64_t offset, std::size_t offset_align, std::string shown_as);
    static constexpr std::size_t kChunkStride = kChunkSize + kMaxArea;
    std::uint8_t* chunk(std::size_t index) { return memory_.data() + index * kChunkStride; }
    void hand_over(std::size_t size);
    std::size_t take_free_chunk();
    void wait_until_written();
    void throw_if_failed() const;
    FileError write_failure(int error) const;
    void run_writer();
    int write_all(const Job& job);
    void end_direct_writes();
    void stop() noexcept;

    const int fd_;
    const std::size_t offset_align_;
    const std::string shown_as_;
    SecretBytes memory_;         // decrypted data passes through it: wiped when it goes
    std::size_t current_ = 0;    // the chunk being filled
    std::size_t filled_ = 0;     // bytes in it
    std::uint64_t next_offset_;  // where the chunk being filled goes
    bool direct_ = true;         // the descriptor still has O_DIRECT

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    std::vector<std::size_t> free_;
    std::size_t in_flight_ = 0;  // handed over and not yet written
    int error_ = 0;              // the first failed write's errno
    bool stopping_ = false;
    std::thread writer_;  // last: it starts once everything above exists
};

}  // namespace core
