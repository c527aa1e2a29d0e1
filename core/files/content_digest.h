#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>

// Header-only, so the Windows build needs no library of it. XXH3 runs at
// memory speed: the digest of a gigabyte costs tens of milliseconds, where a
// cryptographic hash would cost about as much as the HMAC.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace core {

// A fast 128-bit digest of a byte stream: it tells whether what came back
// (from the disk, from a second read) is what went in, against accidents,
// not against an adversary (the companion's HMAC does that).
class ContentDigest {
  public:
    ContentDigest() : state_(XXH3_createState()) {
        if (!state_ || XXH3_128bits_reset(state_.get()) != XXH_OK) throw std::bad_alloc();
    }

    void update(std::span<const std::uint8_t> bytes) {
        XXH3_128bits_update(state_.get(), bytes.data(), bytes.size());
        size_ += bytes.size();
    }
    std::uint64_t size() const { return size_; }
    bool same_as(const ContentDigest& other) const {
        return size_ == other.size_ && XXH128_isEqual(XXH3_128bits_digest(state_.get()),
                                                      XXH3_128bits_digest(other.state_.get()));
    }

  private:
    struct FreeState {
        void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
    };
    // On the heap: the state wants 64-byte alignment, which a sanitizer's
    // relocated stack frames (and any object holding it) need not give.
    std::unique_ptr<XXH3_state_t, FreeState> state_;
    std::uint64_t size_ = 0;
};

}  // namespace core
