#pragma once

#include <cstddef>
#include <string_view>

namespace core {

// Bytes that must not outlive their use: passwords, key text, raw keys, and
// the pieces of a file on their way through a job. Wiped when they go; the
// buffer never grows after construction, so it is never reallocated and no
// copy escapes the wipe.
//
// The memory starts on a page. The kernel copies a file's cached pages into
// a buffer with one string move, and on this machine's AMD cores that move
// ran 5.5 times slower (2.7 against 15 GB/s) into memory 8 or 16 bytes past
// a page's start, where malloc puts a large block (its header), than into
// memory on a page. Reading the input was a quarter of each job's CPU time.
// A buffer of kLargeAlignment or more starts on such a boundary, so that
// the system can back it with large pages where it is asked to.
class SecretBytes {
  public:
    static constexpr std::size_t kPageAlignment = 4096;
    static constexpr std::size_t kLargeAlignment = 2 << 20;

    SecretBytes() = default;
    // Zero-filled.
    explicit SecretBytes(std::size_t size);
    explicit SecretBytes(std::string_view text);
    // For a buffer every byte of which is written before it is read (the
    // file's pieces on their way): a job's buffers are tens of MiB, and
    // filling them first was one more pass over each of their pages.
    static SecretBytes unfilled(std::size_t size);
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  private:
    static unsigned char* allocate(std::size_t size);
    void release() noexcept;

    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace core
