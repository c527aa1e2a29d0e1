#pragma once

#include <cstddef>
#include <new>
#include <string_view>
#include <vector>

namespace core {

// Where SecretBytes' memory starts: on a page. The kernel copies a file's
// cached pages into a buffer with one string move, and on this machine's
// AMD cores that move ran 5.5 times slower (2.7 against 15 GB/s) into
// memory 8 or 16 bytes past a page's start, where malloc puts a large block
// (its header), than into memory on a page. Reading the input was a quarter
// of each job's CPU time.
template <typename T>
struct PageAlignedAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlignment{4096};
    PageAlignedAllocator() = default;
    template <typename U>
    explicit PageAlignedAllocator(const PageAlignedAllocator<U>&) {}
    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new(n * sizeof(T), kAlignment));
    }
    void deallocate(T* p, std::size_t) { ::operator delete(p, kAlignment); }
    friend bool operator==(const PageAlignedAllocator&, const PageAlignedAllocator&) {
        return true;
    }
};

// Bytes that must not outlive their use: passwords, key text, raw keys, and
// the pieces of a file on their way through a job.
// A vector rather than std::string, so no small-string copy escapes the wipe;
// the buffer never grows after construction, so it is never reallocated.
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    explicit SecretBytes(std::string_view text);
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }

  private:
    void wipe();
    std::vector<unsigned char, PageAlignedAllocator<unsigned char>> bytes_;
};

}  // namespace core
