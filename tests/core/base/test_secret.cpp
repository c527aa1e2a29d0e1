// Where SecretBytes' memory starts and what it holds: direct reads and
// writes take it as it comes (a misaligned buffer makes them fail), large
// pages need a buffer that starts on one, and keys are built in buffers
// that must start zeroed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "core/base/secret.h"

namespace {

using core::SecretBytes;

std::size_t alignment_of(const SecretBytes& bytes) {
    const auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
    return static_cast<std::size_t>(address & (~address + 1));  // its lowest set bit
}

class SecretBytesSize : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SecretBytesSize, StartsOnAPageOrALargePageAndHoldsItsSize) {
    const std::size_t size = GetParam();
    const std::size_t wanted =
        size >= SecretBytes::kLargeAlignment ? SecretBytes::kLargeAlignment : 4096;
    for (int round = 0; round < 3; ++round) {  // not one lucky address
        SecretBytes filled(size);
        SecretBytes unfilled = SecretBytes::unfilled(size);
        ASSERT_EQ(filled.size(), size);
        ASSERT_EQ(unfilled.size(), size);
        EXPECT_GE(alignment_of(filled), wanted) << size << " bytes, zero-filled";
        EXPECT_GE(alignment_of(unfilled), wanted) << size << " bytes, unfilled";
        EXPECT_TRUE(std::all_of(filled.data(), filled.data() + size, [](auto b) { return b == 0; }))
            << size << " bytes are not all zero";
        std::fill(unfilled.data(), unfilled.data() + size, 0xA5);  // all of it is ours
        EXPECT_EQ(unfilled.data()[size - 1], 0xA5);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SecretBytesSize,
                         ::testing::Values(1, 17, 4096, 512 * 1024 + 16,
                                           SecretBytes::kLargeAlignment - 1,
                                           SecretBytes::kLargeAlignment, 17 * 1024 * 1024 + 16));

TEST(SecretBytes, TextIsCopiedAndAMoveLeavesTheSourceEmpty) {
    SecretBytes text(std::string_view("key text"));
    EXPECT_EQ(text.view(), "key text");
    SecretBytes moved(std::move(text));
    EXPECT_EQ(moved.view(), "key text");
    EXPECT_EQ(text.size(), 0u);
    EXPECT_EQ(text.data(), nullptr);

    SecretBytes other(std::string_view("other"));
    other = std::move(moved);
    EXPECT_EQ(other.view(), "key text");
    EXPECT_EQ(moved.size(), 0u);
    other = SecretBytes();
    EXPECT_EQ(other.size(), 0u);
    EXPECT_TRUE(SecretBytes(0).view().empty());
}

}  // namespace
