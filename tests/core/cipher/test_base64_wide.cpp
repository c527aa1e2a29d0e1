// The codec's wide loops (AVX2 where the CPU has it, several groups per step
// otherwise) take over only on long texts; these cases are long enough to run
// through them and through every hand-over to the per-group code.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "byte_helpers.h"
#include "core/cipher/base64.h"
#include "core/cipher/base64_stream.h"

namespace {

using ciphertest::Bytes;
using ciphertest::random_bytes;
using core::base64::Alphabet;
using core::base64::DecodeError;

// EVP_EncodeBlock ends its output with a NUL that its return value leaves out, so the buffer holds
// one extra character and is then cut to n. For 32 bytes that is 44 characters plus one.
std::string openssl_encoding(const Bytes& data, Alphabet alphabet) {
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                                  static_cast<int>(data.size()));
    text.resize(static_cast<std::size_t>(n));
    if (alphabet == Alphabet::UrlSafe) {
        for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return text;
}

// Decodes through the stream decoder fed in two pieces split at `cut`.
Bytes decode_split(const std::string& text, std::size_t cut) {
    Bytes out(core::base64::max_decoded_size(text.size()) + 3);
    core::base64::StreamDecoder decoder;
    // A cut that is not a multiple of four leaves part of a group in the decoder. The second call
    // completes it, and its output must start right behind the bytes the first call reported.
    std::size_t size = decoder.update(text.data(), cut, out.data());
    size += decoder.update(text.data() + cut, text.size() - cut, out.data() + size);
    decoder.finish();
    out.resize(size);
    return out;
}

TEST(Base64Wide, LongDataMatchesOpenSslInBothAlphabetsAndRoundTrips) {
    std::mt19937 rng(2018);
    // The lengths sit just below, on and above multiples of 48 and 96 bytes (64 and 128
    // characters), and cover all three remainders modulo 3, so endings with no, one and two '='
    // occur.
    for (std::size_t n : {32u, 47u, 48u, 49u, 71u, 72u, 96u, 97u, 1000u, 4095u, 65536u, 65539u}) {
        SCOPED_TRACE("length " + std::to_string(n));
        const Bytes data = random_bytes(n, rng);
        for (Alphabet alphabet : {Alphabet::Standard, Alphabet::UrlSafe}) {
            EXPECT_EQ(core::base64::encode(data, alphabet), openssl_encoding(data, alphabet));
        }
        EXPECT_EQ(core::base64::decode_url(openssl_encoding(data, Alphabet::UrlSafe)), data);
    }
}

// Each of the 64 characters at each position of a wide step decodes to its own
// value: encoding (checked against OpenSSL above) gives the same text back.
TEST(Base64Wide, EveryCharacterDecodesAtEveryPosition) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t shift = 0; shift < 64; ++shift) {
        std::string text;
        // Step 5 shares no factor with 64, so any 64 neighbouring positions hold every character
        // once, and the 64 shifts bring every character to every position. 128 characters are 32
        // full groups, so no padding is needed when encoding again.
        for (std::size_t i = 0; i < 128; ++i) text += alphabet[(i * 5 + shift) % 64];
        EXPECT_EQ(core::base64::encode(core::base64::decode_url(text), Alphabet::UrlSafe), text)
            << "shift " << shift;
    }
}

TEST(Base64Wide, AnyByteOutsideTheAlphabetIsRejectedAnywhereInALongText) {
    std::mt19937 rng(7);
    // 75 bytes give exactly 100 characters without padding, so each position replaced below holds
    // a data character.
    const std::string host = core::base64::encode(random_bytes(75, rng), Alphabet::UrlSafe);
    for (int value = 0; value < 256; ++value) {
        const char c = static_cast<char>(value);
        const bool allowed = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ||
                             c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
        // The answer of isalnum depends on the locale for bytes from 0x80 up, so those are tested
        // whatever it says.
        if (allowed && value < 128) continue;
        for (std::size_t at = 0; at < host.size(); ++at) {
            std::string text = host;
            // Replacing instead of inserting keeps the length at a multiple of four, so a refusal
            // must come from the byte itself and not from a partial group.
            text[at] = c;
            SCOPED_TRACE("byte " + std::to_string(value) + " at " + std::to_string(at));
            EXPECT_THROW(core::base64::decode_url(text), DecodeError);
        }
    }
}

TEST(Base64Wide, WhiteSpaceAnywhereInALongTextIsSkipped) {
    std::mt19937 rng(13);
    const Bytes data = random_bytes(150, rng);
    const std::string flat = core::base64::encode(data, Alphabet::UrlSafe);
    for (std::size_t at = 0; at <= flat.size(); ++at) {
        for (const char* run : {"\n", " \t", "\r\n\r\n"}) {
            std::string text = flat;
            text.insert(at, run);
            SCOPED_TRACE("at " + std::to_string(at));
            ASSERT_EQ(core::base64::decode_url(text), data);
        }
    }
}

TEST(Base64Wide, StreamDecoderGivesTheSameBytesWhereverTheTextIsSplit) {
    std::mt19937 rng(99);
    // 200 bytes encode to 268 characters ending in one '='. The cuts therefore include empty
    // pieces at both ends and a second piece made of the '=' alone.
    const Bytes data = random_bytes(200, rng);
    const std::string text = core::base64::encode(data, Alphabet::UrlSafe);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        ASSERT_EQ(decode_split(text, cut), data);
    }
}

TEST(Base64Wide, StreamEncoderGivesTheSameTextWhereverTheDataIsSplit) {
    std::mt19937 rng(98);
    const Bytes data = random_bytes(200, rng);
    const std::string expected = openssl_encoding(data, Alphabet::UrlSafe);
    for (std::size_t cut = 0; cut <= data.size(); ++cut) {
        std::string text(expected.size(), '\0');
        // The encoder writes straight into text, which has exactly the expected size. 200 is 66
        // groups of three plus two bytes, so finish must write the last, padded group.
        core::base64::StreamEncoder encoder(text.data(), true);
        encoder.update(data.data(), cut);
        encoder.update(data.data() + cut, data.size() - cut);
        encoder.finish();
        ASSERT_EQ(text, expected) << "cut " << cut;
    }
}

}  // namespace
