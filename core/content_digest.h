#pragma once

#include <cstdint>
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
    ContentDigest() { XXH3_128bits_reset(&state_); }
    ContentDigest(const ContentDigest&) = delete;
    ContentDigest& operator=(const ContentDigest&) = delete;

    void update(std::span<const std::uint8_t> bytes) {
        XXH3_128bits_update(&state_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }
    std::uint64_t size() const { return size_; }
    bool same_as(const ContentDigest& other) const {
        return size_ == other.size_ &&
               XXH128_isEqual(XXH3_128bits_digest(&state_), XXH3_128bits_digest(&other.state_));
    }

  private:
    XXH3_state_t state_;
    std::uint64_t size_ = 0;
};

}  // namespace core
