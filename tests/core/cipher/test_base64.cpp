#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "byte_helpers.h"
#include "core/cipher/base64.h"

namespace {

using ciphertest::Bytes;
using ciphertest::bytes_of;
using ciphertest::random_bytes;
using core::base64::Alphabet;
using core::base64::DecodeError;

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kWhiteSpace = " \t\r\n";

// OpenSSL's encoder is the independent reference for the standard alphabet.
std::string openssl_standard(const Bytes& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string to_url_alphabet(std::string text) {
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

Bytes decode_into(std::string_view text) {
    // Guard bytes past the promised bound catch a decoder that overruns it.
    constexpr std::uint8_t kGuard = 0xA5;
    const std::size_t bound = core::base64::max_decoded_size(text.size());
    Bytes buffer(bound + 16, kGuard);
    const std::size_t n = core::base64::decode_url_into(text, buffer.data());
    EXPECT_LE(n, bound);
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(bound), buffer.end(),
                            [](std::uint8_t b) { return b == kGuard; }))
        << "decode_url_into wrote past max_decoded_size for \"" << text << '"';
    buffer.resize(std::min(n, bound));
    return buffer;
}

// Both decoders must give the same answer; returns it.
Bytes decode_both(std::string_view text) {
    const Bytes decoded = core::base64::decode_url(text);
    EXPECT_EQ(decode_into(text), decoded) << "decode_url_into disagrees for \"" << text << '"';
    return decoded;
}

struct KnownEncoding {
    Bytes data;
    std::string_view standard;
    std::string_view url;
};

// RFC 4648 section 10, then inputs that reach the four characters in which
// the two alphabets differ, then one that uses every character once.
const KnownEncoding kKnown[] = {
    {bytes_of(""), "", ""},
    {bytes_of("f"), "Zg==", "Zg=="},
    {bytes_of("fo"), "Zm8=", "Zm8="},
    {bytes_of("foo"), "Zm9v", "Zm9v"},
    {bytes_of("foob"), "Zm9vYg==", "Zm9vYg=="},
    {bytes_of("fooba"), "Zm9vYmE=", "Zm9vYmE="},
    {bytes_of("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
    {{0xfb, 0xff}, "+/8=", "-_8="},
    {{0xff, 0xff, 0xff}, "////", "____"},
    {{0xfb, 0xef, 0xbe}, "++++", "----"},
    {{0xfc}, "/A==", "_A=="},
    {{0x03, 0xff}, "A/8=", "A_8="},
    {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8b, 0x30, 0xd3, 0x8f,
      0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96, 0x9b, 0x71, 0xd7, 0x9f,
      0x82, 0x18, 0xa3, 0x92, 0x59, 0xa7, 0xa2, 0x9a, 0xab, 0xb2, 0xdb, 0xaf,
      0xc3, 0x1c, 0xb3, 0xd3, 0x5d, 0xb7, 0xe3, 0x9e, 0xbb, 0xf3, 0xdf, 0xbf},
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
};

TEST(Base64, KnownEncodingsInBothAlphabets) {
    for (const KnownEncoding& k : kKnown) {
        SCOPED_TRACE(std::string(k.url));
        EXPECT_EQ(core::base64::encode(k.data, Alphabet::Standard), k.standard);
        EXPECT_EQ(core::base64::encode(k.data, Alphabet::UrlSafe), k.url);
        EXPECT_EQ(decode_both(k.url), k.data);
    }
}

TEST(Base64, EveryLengthMatchesOpenSslAndRoundTrips) {
    std::mt19937 rng(4648);
    for (std::size_t n = 0; n <= 260; ++n) {
        SCOPED_TRACE("length " + std::to_string(n));
        const Bytes data = random_bytes(n, rng);
        const std::string standard = openssl_standard(data);
        const std::string url = to_url_alphabet(standard);
        ASSERT_EQ(core::base64::encoded_size(n), standard.size());

        EXPECT_EQ(core::base64::encode(data, Alphabet::Standard), standard);
        EXPECT_EQ(core::base64::encode(data, Alphabet::UrlSafe), url);

        // encode_into writes exactly encoded_size characters, nothing past them.
        std::string buffer(standard.size() + 8, '#');
        core::base64::encode_into(data, buffer.data(), Alphabet::UrlSafe);
        EXPECT_EQ(buffer, url + std::string(8, '#'));

        EXPECT_EQ(decode_both(url), data);
    }
}

// A companion saved again by a text editor may gain line breaks anywhere,
// even inside the padding.
TEST(Base64, WhiteSpaceIsSkippedWhereverItStands) {
    const std::string_view encodings[] = {"Zm9vYmFy", "Zm9vYmE=", "Zm9vYg=="};
    const std::string_view runs[] = {" ", "\t", "\r", "\n", "\r\n", " \t\r\n  "};
    for (const std::string_view encoded : encodings) {
        const Bytes expected = core::base64::decode_url(encoded);
        for (const std::string_view run : runs) {
            for (std::size_t at = 0; at <= encoded.size(); ++at) {
                std::string text(encoded);
                text.insert(at, run);
                SCOPED_TRACE(testing::PrintToString(text));
                EXPECT_EQ(decode_both(text), expected);
            }
        }
    }

    EXPECT_TRUE(decode_both(" \t\r\n").empty());

    // A long encoding wrapped at 76 columns with CRLF, as MIME tools write it.
    std::mt19937 rng(76);
    const Bytes data = random_bytes(1000, rng);
    const std::string flat = core::base64::encode(data, Alphabet::UrlSafe);
    std::string wrapped;
    for (std::size_t i = 0; i < flat.size(); i += 76) wrapped += flat.substr(i, 76) + "\r\n";
    EXPECT_EQ(decode_both(wrapped), data);
}

// Every byte value that is neither in the URL-safe alphabet, nor '=', nor one
// of the four skipped white-space characters must be refused wherever it
// stands: the standard alphabet's '+' and '/', '%', NUL, bytes from 0x80 up,
// and white space that is not skipped (vertical tab, form feed).
TEST(Base64, EveryByteOutsideTheAlphabetIsRejected) {
    const std::string_view hosts[] = {"Zm9vYmFy", "Zm9vYg=="};
    for (int value = 0; value < 256; ++value) {
        const char c = static_cast<char>(value);
        if (kUrlAlphabet.find(c) != std::string_view::npos || c == '=' ||
            kWhiteSpace.find(c) != std::string_view::npos)
            continue;
        for (const std::string_view host : hosts) {
            for (std::size_t at = 0; at <= host.size(); ++at) {
                std::string text(host);
                text.insert(at, 1, c);
                SCOPED_TRACE(testing::PrintToString(text));
                EXPECT_THROW(core::base64::decode_url(text), DecodeError);
                Bytes out(core::base64::max_decoded_size(text.size()));
                EXPECT_THROW(core::base64::decode_url_into(text, out.data()), DecodeError);
            }
        }
    }
}

TEST(Base64, MalformedPaddingAndPartialGroupsAreRejected) {
    const std::string_view cases[] = {
        "Z",         // dangling single character
        "Zm9vY",     // dangling single character after a full group
        "Zm9vY=",    // ... padded as if it were a group
        "Zm9vY==",   // ...
        "Zm9vY===",  // ...
        "=",         // padding alone
        "==",        //
        "====",      //
        "=Zg=",      // padding first
        "Z=g=",      // padding in the middle of a group
        "Zg=a",      // data after padding inside a group
        "Zg==Zm9v",  // data after a padded group
        "Zg==Zg==",  // two padded groups back to back
        "Zm9v=",     // padding after a complete group
        "Zm9v====",  // a whole group of padding
        "Zg===",     // too much padding
        "Zm8==",     // too much padding
    };
    for (const std::string_view text : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_THROW(core::base64::decode_url(text), DecodeError);
        Bytes out(core::base64::max_decoded_size(text.size()));
        EXPECT_THROW(core::base64::decode_url_into(text, out.data()), DecodeError);
    }
}

}  // namespace
