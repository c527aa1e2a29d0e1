#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/core/forwarding_file_system.h"

namespace powercut {

// Reads the output "back" through the page cache, which holds what was
// written whatever the disk kept. On a disk that drops writes the rig must
// catch a job run through it, or the rig cannot see a read-back that misses
// the disk.
class CachedReadBackFileSystem : public jobtest::ForwardingFileSystem {
  public:
    void read_back(core::FileHandle& file, std::uint64_t size,
                   const std::function<void(std::span<const std::uint8_t>)>& take) override {
        std::vector<std::uint8_t> buffer(1 << 20);
        for (std::uint64_t offset = 0; offset < size;) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
            const std::size_t got = read(file, offset, {buffer.data(), want}, core::ReadAgain::Yes);
            if (got == 0) return;
            take({buffer.data(), got});
            offset += got;
        }
    }
};

}  // namespace powercut
