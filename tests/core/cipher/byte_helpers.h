/*
 * Makes byte vectors for the cipher tests, from text or from a generator the caller seeds.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace ciphertest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes random_bytes(std::size_t n, std::mt19937& rng) {
    // Draws int because the standard distribution does not support 8-bit types.
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
    return out;
}

}  // namespace ciphertest
