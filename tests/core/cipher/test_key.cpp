#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "core/cipher/base64.h"
#include "core/cipher/fernet.h"
#include "core/cipher/key.h"

namespace {

using namespace std::string_view_literals;

struct KeyVector {
    std::string_view label;
    std::string_view password_utf8;
    std::string_view key_text;
};

// Expected key texts computed by hashlib at build time (key_vectors.py).
constexpr KeyVector kKeyVectors[] = {
#include "key_vectors.inc"
};

TEST(DeriveKey, MatchesHashlibReference) {
    for (const KeyVector& v : kKeyVectors) {
        SCOPED_TRACE(v.label);
        EXPECT_EQ(core::derive_key(v.password_utf8).view(), v.key_text);
    }
}

// Passwords that differ only by case, surrounding spaces, Unicode
// normalisation or bytes after a NUL must all give keys of their own.
TEST(DeriveKey, EveryVariantGivesItsOwnKey) {
    std::set<std::string> keys;
    for (const KeyVector& v : kKeyVectors) {
        const bool inserted = keys.emplace(core::derive_key(v.password_utf8).view()).second;
        EXPECT_TRUE(inserted) << v.label << " collides with another password's key";
    }
}

// The cipher decodes the key text with the URL-safe alphabet; that gives the
// same bytes only because the text avoids '+', '/', '-' and '_'. Checked over
// many digests, as a bad hex or base64 step may show only for some nibbles.
TEST(DeriveKey, KeyTextIsAlphanumericBase64OfLowercaseHexThatTheCipherAccepts) {
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 500; ++round) {
        std::string password(static_cast<std::size_t>(round % 40), '\0');
        for (char& c : password) c = static_cast<char>(byte(rng));
        SCOPED_TRACE("round " + std::to_string(round));

        const core::SecretBytes key = core::derive_key(password);
        const std::string_view text = key.view();
        ASSERT_EQ(text.size(), 44u);
        EXPECT_EQ(text.back(), '=');
        EXPECT_TRUE(std::all_of(text.begin(), text.end() - 1, [](unsigned char c) {
            return std::isalnum(c) != 0;
        })) << text;

        const std::vector<std::uint8_t> hex = core::base64::decode_url(text);
        ASSERT_EQ(hex.size(), 32u);
        EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](std::uint8_t c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) << text;
        EXPECT_NO_THROW(core::FernetCipher{text}) << text;
    }
}

}  // namespace
