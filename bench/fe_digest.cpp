// Measures, on one thread, what the jobs' content digest (core::ContentDigest,
// XXH3-128) costs per GiB over bytes already in memory, fed in the pieces the
// jobs use: 512 KiB as the input is read, 4 MiB as the output is read back.
// Once over a buffer far larger than the caches (as a job's bytes arrive from
// the disk) and once over one piece, warm in the cache.
//
//   fe_digest [--mib N]
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/files/content_digest.h"

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr int kRounds = 5;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "fe_digest: %s\n", what);
    std::exit(2);
}

// One digest over `total` bytes, taken from `data` piece by piece (wrapping
// round when the buffer is shorter); the digest's size keeps it from being
// optimised away.
double seconds_for(std::span<const std::uint8_t> data, std::size_t piece, std::size_t total) {
    const auto start = std::chrono::steady_clock::now();
    core::ContentDigest digest;
    for (std::size_t done = 0; done < total; done += piece) {
        const std::size_t at = done % data.size();
        digest.update(data.subspan(at, std::min(piece, data.size() - at)));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (digest.size() < total) die("the digest missed bytes");
    return seconds;
}

// Median of kRounds, in seconds per GiB.
double per_gib(std::span<const std::uint8_t> data, std::size_t piece, std::size_t total) {
    std::vector<double> rounds;
    for (int round = 0; round < kRounds; ++round) rounds.push_back(seconds_for(data, piece, total));
    std::sort(rounds.begin(), rounds.end());
    return rounds[kRounds / 2] * kGiB / static_cast<double>(total);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = 1024;
    if (argc == 3 && std::strcmp(argv[1], "--mib") == 0)
        mib = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
    else if (argc != 1)
        die("usage: fe_digest [--mib N]");
    const std::size_t total = mib << 20;
    std::vector<std::uint8_t> data(total);
    for (std::size_t at = 0; at < total; at += 1 << 20)
        if (RAND_bytes(data.data() + at, 1 << 20) != 1) die("no random bytes");
    std::printf("XXH3-128 (core::ContentDigest), one thread, %zu MiB, median of %d, s per GiB:\n",
                mib, kRounds);
    for (const std::size_t piece : {std::size_t{512} << 10, std::size_t{4} << 20}) {
        const double cold = per_gib(data, piece, total);
        const double warm = per_gib(std::span(data).first(piece), piece, total);
        std::printf(
            "piece_kib=%zu memory_s_per_gib=%.4f (%.1f GiB/s) cached_s_per_gib=%.4f "
            "(%.1f GiB/s)\n",
            piece >> 10, cold, 1 / cold, warm, 1 / warm);
    }
    return 0;
}
