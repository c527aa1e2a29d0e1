/*
 * Allocates, fills, moves and wipes aligned buffers, each with a single owner. The constructors
 * and unfilled() take memory from allocate(); the destructor and move assignment give it back
 * through release(). The alignment is not stored but worked out again from the size, so size_ must
 * stay the allocated size while data_ is held.
 */
#include "secret.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <utility>

namespace core {

namespace {

// A size of 2 MiB gets 2 MiB alignment, one byte less gets 4096. Aligned delete must be given the
// same value as new.
std::align_val_t alignment_for(std::size_t size) {
    return std::align_val_t(size >= SecretBytes::kLargeAlignment ? SecretBytes::kLargeAlignment
                                                                 : SecretBytes::kPageAlignment);
}

}  // namespace

unsigned char* SecretBytes::allocate(std::size_t size) {
    if (size == 0) return nullptr;
    return static_cast<unsigned char*>(::operator new(size, alignment_for(size)));
}

SecretBytes::SecretBytes(std::size_t size) : data_(allocate(size)), size_(size) {
    if (size_ > 0) std::memset(data_, 0, size_);
}

SecretBytes::SecretBytes(std::string_view text) : data_(allocate(text.size())), size_(text.size()) {
    if (size_ > 0) std::memcpy(data_, text.data(), size_);
}

SecretBytes SecretBytes::unfilled(std::size_t size) {
    SecretBytes bytes;
    bytes.data_ = allocate(size);
    bytes.size_ = size;
    return bytes;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // Wipes and frees the old buffer first; overwriting data_ would leak it with its contents
        // intact.
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecretBytes::~SecretBytes() { release(); }

void SecretBytes::release() noexcept {
    if (data_ == nullptr) return;
    // Unlike a plain memset before a free, this wipe is not optimised away.
    OPENSSL_cleanse(data_, size_);
    ::operator delete(data_, alignment_for(size_));
    data_ = nullptr;
    size_ = 0;
}

}  // namespace core
