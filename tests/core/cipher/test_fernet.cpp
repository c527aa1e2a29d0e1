/*
 * Checks that FernetCipher turns bytes into signed, encrypted base64 tokens and back, and that it
 * refuses damaged ones with BadTokenError. Expected results come from published vectors and from
 * tokens assembled here with OpenSSL, where forge encrypts chosen blocks and resign puts a correct
 * HMAC on them. Tests that compare tokens exactly inject a fixed clock and IV, while the others
 * use the cipher's own. The forging helpers work with the two halves of kCountingKey and with kIv,
 * so their tokens are accepted just by a cipher built from that key. Most checks run both the
 * allocating calls and the caller-buffer calls, which must agree.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "byte_helpers.h"
#include "core/cipher/base64.h"
#include "core/cipher/fernet.h"
#include "core/cipher/key.h"

namespace {

using ciphertest::Bytes;
using ciphertest::bytes_of;
using ciphertest::random_bytes;
using core::BadTokenError;
using core::FernetCipher;
using core::TokenEntropy;
using Iv = std::array<std::uint8_t, 16>;

// URL-safe base64 of the bytes 0..31: the signing key is 00..0f, the
// encryption key 10..1f, so a swapped or shifted split cannot go unnoticed.
constexpr std::string_view kCountingKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Values wrap around after 0xff because of the cast. counting_bytes(0x10, 16) gives 10..1f.
Bytes counting_bytes(std::uint8_t first, std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// These two must stay the halves of kCountingKey, signing key first. If they drift apart, every
// token from forge or resign fails its HMAC, and the tests for broken content would pass without
// reaching the checks they are meant for.
const Bytes kSigningKey = counting_bytes(0x00, 16);
const Bytes kEncryptionKey = counting_bytes(0x10, 16);

// Both lambdas capture by value, so the cipher can call them long after the arguments are gone.
// The clock comes first and the IV source second, in the order of TokenEntropy's fields.
TokenEntropy fixed_entropy(std::uint64_t now, const Iv& iv) {
    return TokenEntropy{
        [now] { return now; },
        [iv](std::span<std::uint8_t, 16> out) { std::copy(iv.begin(), iv.end(), out.begin()); }};
}

// All sixteen bytes differ, so an IV that is shifted, reversed or cut short in the token shows up
// in a comparison.
const Iv kIv = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};

// The published format's length: 4 * ceil((73 + 16 * floor(n / 16)) / 3).
std::size_t expected_token_size(std::size_t n) { return 4 * ((73 + 16 * (n / 16) + 2) / 3); }

Bytes decode(std::string_view token) { return core::base64::decode_url(token); }
std::string encode(const Bytes& raw) {
    return core::base64::encode(raw, core::base64::Alphabet::UrlSafe);
}

Bytes hmac_sha256(const Bytes& key, const Bytes& data) {
    Bytes mac(32);
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
         mac.data(), &size);
    mac.resize(size);
    return mac;
}

// Replaces the last 32 bytes by a correct HMAC of the rest, so a test can
// reach the checks that come after the HMAC.
std::string resign(Bytes raw) {
    // The input must hold at least 32 bytes, or the subtraction wraps around to a huge size. The
    // HMAC covers everything before it: version, time, IV and ciphertext.
    raw.resize(raw.size() - 32);
    const Bytes mac = hmac_sha256(kSigningKey, raw);
    raw.insert(raw.end(), mac.begin(), mac.end());
    return encode(raw);
}

// A correctly signed token around `plaintext` as it stands, built with
// OpenSSL directly: no padding is added, so a test decides what the padding
// looks like. The plaintext must be whole blocks.
std::string forge(const Bytes& plaintext, std::uint8_t version = 0x80,
                  std::uint64_t now = 499162800) {
    Bytes raw = {version};
    // Writes the time as eight bytes, highest first. The default 499162800 is 0x1dc09eb0 and
    // becomes 00 00 00 00 1d c0 9e b0.
    for (int shift = 56; shift >= 0; shift -= 8)
        raw.push_back(static_cast<std::uint8_t>(now >> shift));
    raw.insert(raw.end(), kIv.begin(), kIv.end());
    Bytes ciphertext(plaintext.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kEncryptionKey.data(), kIv.data());
    // With padding off, EVP_EncryptUpdate returns whole blocks completely, so the ciphertext is as
    // long as the plaintext and no final call is needed. The setting has to follow the init call
    // that sets up the context.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, ciphertext.data(), &n, plaintext.data(),
                      static_cast<int>(plaintext.size()));
    EVP_CIPHER_CTX_free(ctx);
    raw.insert(raw.end(), ciphertext.begin(), ciphertext.end());
    // Room for an HMAC, since resign drops the last 32 bytes before it signs. Without this it
    // would cut off ciphertext.
    raw.resize(raw.size() + 32);
    return resign(std::move(raw));
}

// Data that already fills whole blocks gets another full block, so the last byte can always be
// read as the padding length. 20 bytes get 12 bytes of 0x0c, while 16 bytes get 16 bytes of 0x10.
Bytes with_pkcs7(Bytes data) {
    const std::size_t pad = 16 - data.size() % 16;
    data.insert(data.end(), pad, static_cast<std::uint8_t>(pad));
    return data;
}

// ---------------------------------------------------------------------------
// The published Fernet vectors.

nlohmann::json load_vectors(const std::string& name) {
    // A failed EXPECT does not stop the function. If the file cannot be opened, parse then throws
    // on the empty input, and the test still fails.
    std::ifstream in(std::string(CORE_TEST_DATA_DIR) + "/fernet-vectors/" + name);
    EXPECT_TRUE(in) << "cannot open " << name;
    return nlohmann::json::parse(in);
}

// "1985-10-26T01:20:00-07:00" -> seconds since 1970-01-01 UTC.
std::uint64_t unix_time(const std::string& rfc3339) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, off_h = 0, off_m = 0;
    char sign = 0;
    // The %c takes the sign apart from the offset's hours, because "-00:30" read as a plain number
    // would lose its minus.
    const int fields = std::sscanf(rfc3339.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &year, &month, &day,
                                   &hour, &minute, &second, &sign, &off_h, &off_m);
    // All nine fields are required. A time written with "Z" instead of a numeric offset fills
    // seven and fails here.
    EXPECT_EQ(fields, 9) << rfc3339;
    using namespace std::chrono;
    const sys_days date =
        year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                       std::chrono::day{static_cast<unsigned>(day)}};
    // The offset says how far local time is ahead of UTC, so it is subtracted. In the example
    // above, 01:20 local is 499137600 and the offset is -25200, which gives 499162800.
    const long offset = (sign == '-' ? -1 : 1) * (off_h * 3600L + off_m * 60L);
    const long local =
        date.time_since_epoch().count() * 86400L + hour * 3600L + minute * 60L + second;
    return static_cast<std::uint64_t>(local - offset);
}

TEST(FernetVectors, GenerateIsReproducedByteForByte) {
    const nlohmann::json cases = load_vectors("generate.json");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const auto expected = c.at("token").get<std::string>();
        SCOPED_TRACE(expected);
        Iv iv{};
        ASSERT_EQ(c.at("iv").size(), iv.size());
        for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = c.at("iv")[i].get<std::uint8_t>();
        // With the vector's own time and IV injected, the token depends on nothing random and can
        // be compared as text.
        const FernetCipher cipher(c.at("secret").get<std::string>(),
                                  fixed_entropy(unix_time(c.at("now").get<std::string>()), iv));
        const Bytes src = bytes_of(c.at("src").get<std::string>());

        EXPECT_EQ(cipher.encrypt(src), expected);
        std::string into(FernetCipher::token_size(src.size()), '\0');
        cipher.encrypt_into(src, into);
        EXPECT_EQ(into, expected);
    }
}

TEST(FernetVectors, VerifyDecryptsToSource) {
    const nlohmann::json cases = load_vectors("verify.json");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const auto token = c.at("token").get<std::string>();
        SCOPED_TRACE(token);
        const FernetCipher cipher(c.at("secret").get<std::string>());
        const Bytes src = bytes_of(c.at("src").get<std::string>());

        EXPECT_EQ(cipher.decrypt(token), src);
        // The buffer size is computed from the token's length before the padding is known, so it
        // can exceed the data. The return value tells how many bytes count.
        Bytes out(FernetCipher::decrypt_buffer_size(token.size()));
        const std::size_t n = cipher.decrypt_into(token, out);
        out.resize(std::min(n, out.size()));
        EXPECT_EQ(out, src);
    }
}

// This cipher has no age limit, so the two cases that fail only a clock
// check are valid tokens (empty data); the six broken ones must fail.
TEST(FernetVectors, InvalidCasesFailUnlessOnlyTheirAgeIsWrong) {
    const std::map<std::string, bool> accepted = {
        {"incorrect mac", false},
        {"too short", false},
        {"invalid base64", false},
        {"payload size not multiple of block size", false},
        {"payload padding error", false},
        {"far-future TS (unacceptable clock skew)", true},
        {"expired TTL", true},
        {"incorrect IV (causes padding error)", false},
    };
    const nlohmann::json cases = load_vectors("invalid.json");
    // Equal sizes here, known descriptions in the loop and a full set of seen ones at the end
    // together prove that each case occurs exactly once. A renamed or repeated vector cannot slip
    // by.
    ASSERT_EQ(cases.size(), accepted.size());
    std::set<std::string> seen;
    for (const auto& c : cases) {
        const auto desc = c.at("desc").get<std::string>();
        const auto token = c.at("token").get<std::string>();
        SCOPED_TRACE(desc);
        ASSERT_TRUE(accepted.contains(desc)) << "unexpected case";
        seen.insert(desc);
        const FernetCipher cipher(c.at("secret").get<std::string>());
        Bytes out(FernetCipher::decrypt_buffer_size(token.size()));
        if (accepted.at(desc)) {
            // These tokens carry empty data, so success is an empty result and a length of 0, with
            // no exception.
            EXPECT_TRUE(cipher.decrypt(token).empty());
            EXPECT_EQ(cipher.decrypt_into(token, out), 0u);
        } else {
            EXPECT_THROW(cipher.decrypt(token), BadTokenError);
            EXPECT_THROW(cipher.decrypt_into(token, out), BadTokenError);
        }
    }
    EXPECT_EQ(seen.size(), accepted.size());
}

// ---------------------------------------------------------------------------
// Keys.

TEST(FernetKey, KeyTextThatIsNot32BytesOfUrlSafeBase64IsRefused) {
    // 31, 32 and 33 bytes all encode to 44 characters, so the length of the text cannot tell a
    // good key from a bad one. The decoded size has to be checked.
    const std::string_view cases[] = {
        "",
        "AAECAwQFBgcICQoLDA0ODw==",                        // 16 bytes
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",    // 31 bytes
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",    // 33 bytes
        "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=",    // standard alphabet
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdH%8=",    // not base64
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=AA",  // trailing partial group
    };
    for (const std::string_view key : cases) {
        SCOPED_TRACE(std::string(key));
        // The braces matter: with parentheses this statement would declare a new variable named
        // key instead of building a cipher from the text.
        EXPECT_THROW(FernetCipher{key}, std::invalid_argument);
    }
}

TEST(FernetKey, TokenFromAnotherPasswordIsRejected) {
    const FernetCipher sender(core::derive_key("correct horse").view());
    const std::string token = sender.encrypt(bytes_of("attack at dawn"));
    // Near misses of the password: nothing at all, another case, a trailing space and a missing
    // last letter. They would be accepted if the key derivation folded case, trimmed or shortened
    // its input.
    for (const std::string_view other : {"", "Correct horse", "correct horse ", "correct hors"}) {
        SCOPED_TRACE(std::string(other));
        const FernetCipher receiver(core::derive_key(other).view());
        EXPECT_THROW(receiver.decrypt(token), BadTokenError);
        Bytes out(FernetCipher::decrypt_buffer_size(token.size()));
        EXPECT_THROW(receiver.decrypt_into(token, out), BadTokenError);
    }
}

// ---------------------------------------------------------------------------
// Token shape.

TEST(FernetToken, SizeFollowsTheFormatFormula) {
    const FernetCipher cipher(kCountingKey);
    std::mt19937 rng(16);
    // Sizes worked out by hand, so an error shared by token_size and the formula is still caught.
    // 16 bytes of data pad to 32, which with 57 bytes of version, time, IV and HMAC makes 89, or
    // 30 groups of four characters: 120.
    const std::pair<std::size_t, std::size_t> known[] = {
        {0, 100}, {1, 100}, {15, 100}, {16, 120}, {17, 120}, {31, 120}, {32, 140}, {33, 140}};
    for (const auto& [n, size] : known) {
        SCOPED_TRACE("data size " + std::to_string(n));
        EXPECT_EQ(FernetCipher::token_size(n), size);
        EXPECT_EQ(cipher.encrypt(random_bytes(n, rng)).size(), size);
    }
    for (std::size_t n = 0; n <= 80; ++n) {
        SCOPED_TRACE("data size " + std::to_string(n));
        EXPECT_EQ(FernetCipher::token_size(n), expected_token_size(n));
        EXPECT_EQ(cipher.encrypt(random_bytes(n, rng)).size(), expected_token_size(n));
        // The bound is computed from the token alone and must leave room for the data whatever the
        // padding turns out to be.
        EXPECT_GE(FernetCipher::decrypt_buffer_size(expected_token_size(n)), n);
    }
}

// Against a token built here from OpenSSL's AES and HMAC: version, the time
// as 64 bits big-endian (this one needs more than 32), the IV, the
// PKCS#7-padded ciphertext under the second half of the key, and the HMAC
// under the first half.
TEST(FernetToken, MatchesATokenBuiltFromTheFormatDescription) {
    // The time bytes become 00 00 00 01 23 45 67 89. A clock value cut to 32 bits would lose the
    // 01.
    constexpr std::uint64_t kNow = 0x0000'0001'2345'6789;
    const FernetCipher cipher(kCountingKey, fixed_entropy(kNow, kIv));
    // The sizes reach the edges of the padding: 0 and 16 get a full block of it, 15 gets a single
    // byte, and 33 spills into a third block.
    for (const std::size_t n : {0u, 5u, 15u, 16u, 33u}) {
        SCOPED_TRACE("data size " + std::to_string(n));
        const Bytes data = counting_bytes(0x40, n);
        const std::string token = cipher.encrypt(data);
        EXPECT_EQ(token, forge(with_pkcs7(data), 0x80, kNow));
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789-_="),
                  std::string::npos)
            << "only the URL-safe alphabet and padding, no line break";
    }
}

TEST(FernetToken, SameDataTwiceGivesTwoTokensThatBothDecrypt) {
    // No entropy is passed, so this cipher draws its IVs from its own source, which is what the
    // test is about.
    const FernetCipher cipher(core::derive_key("pässwörd").view());
    const Bytes data = bytes_of("the same data");
    const std::string first = cipher.encrypt(data);
    const std::string second = cipher.encrypt(data);
    EXPECT_NE(first, second);
    const Bytes raw_first = decode(first);
    const Bytes raw_second = decode(second);
    // The IV fills bytes 9 to 24, after one version byte and eight time bytes. It is compared by
    // itself because a clock tick between the two calls would be enough to make the tokens differ.
    EXPECT_NE(Bytes(raw_first.begin() + 9, raw_first.begin() + 25),
              Bytes(raw_second.begin() + 9, raw_second.begin() + 25))
        << "the IV was reused";
    EXPECT_EQ(cipher.decrypt(first), data);
    EXPECT_EQ(cipher.decrypt(second), data);
}

// The production clock must give whole seconds since 1970 (not milliseconds).
TEST(FernetToken, SystemClockStampsTheCurrentTime) {
    const FernetCipher cipher(kCountingKey);
    // Reading the clock before and after brackets the stamp even if a second passes in between. A
    // stamp in milliseconds would be about a thousand times too large and break the upper bound.
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    const Bytes raw = decode(cipher.encrypt(bytes_of("now")));
    const auto after = static_cast<std::uint64_t>(std::time(nullptr));
    std::uint64_t stamped = 0;
    // Bytes 1 to 8 are the time, highest first, and byte 0 is the version. The shift binds tighter
    // than the or, so each round makes room and then adds one byte.
    for (int i = 1; i <= 8; ++i) stamped = stamped << 8 | raw[static_cast<std::size_t>(i)];
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
}

// ---------------------------------------------------------------------------
// Bad tokens. Every one must end in BadTokenError, by both decrypt paths.

class FernetBadToken : public testing::Test {
  protected:
    // The buffer always has the size the cipher asks for, so a refusal by decrypt_into cannot be
    // blamed on missing room.
    void expect_rejected(std::string_view token) const {
        EXPECT_THROW(cipher_.decrypt(token), BadTokenError);
        Bytes out(FernetCipher::decrypt_buffer_size(token.size()));
        EXPECT_THROW(cipher_.decrypt_into(token, out), BadTokenError);
    }

    // Members are initialized in the order they are declared, so cipher_ and data_ must stay above
    // token_. The time and IV equal forge's defaults, which lets forge rebuild token_ exactly.
    const FernetCipher cipher_{kCountingKey, fixed_entropy(499162800, kIv)};
    const Bytes data_ = bytes_of("twenty bytes of data");  // two cipher blocks
    const std::string token_ = cipher_.encrypt(data_);
};

TEST_F(FernetBadToken, EveryFlippedBitIsRejected) {
    const Bytes raw = decode(token_);
    // The flips are made in the decoded bytes and encoded again, so the text stays valid base64
    // and the token checks themselves must refuse it. The token has 89 bytes, which makes 712
    // cases covering version, time, IV, ciphertext and HMAC.
    for (std::size_t bit = 0; bit < raw.size() * 8; ++bit) {
        SCOPED_TRACE("bit " + std::to_string(bit));
        Bytes tampered = raw;
        tampered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        expect_rejected(encode(tampered));
    }
}

TEST_F(FernetBadToken, EveryTruncationIsRejected) {
    // Stops before the full length, which would be the valid token. Cuts at a multiple of four can
    // still decode: 116 characters give 87 bytes, and the token checks have to catch those.
    for (std::size_t n = 0; n < token_.size(); ++n) {
        SCOPED_TRACE("text cut to " + std::to_string(n));
        expect_rejected(std::string_view(token_).substr(0, n));
    }
    // Cuts of the decoded bytes, re-encoded, reach the length and HMAC checks
    // rather than the base64 decoder.
    const Bytes raw = decode(token_);
    for (std::size_t n = 0; n < raw.size(); ++n) {
        SCOPED_TRACE("bytes cut to " + std::to_string(n));
        expect_rejected(encode(Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(n))));
    }
}

TEST_F(FernetBadToken, ExtendedTokenIsRejected) {
    Bytes raw = decode(token_);
    raw.push_back(0);
    expect_rejected(encode(raw));
    // Together with the first zero this adds 16 bytes, so the ciphertext has whole blocks again
    // and its length no longer gives it away. The HMAC has to refuse it.
    raw.insert(raw.end(), 15, 0);
    expect_rejected(encode(raw));
}

TEST_F(FernetBadToken, TextThatIsNoTokenIsRejected) {
    std::string standard_alphabet = token_;
    std::replace(standard_alphabet.begin(), standard_alphabet.end(), '-', '+');
    std::replace(standard_alphabet.begin(), standard_alphabet.end(), '_', '/');
    // The cases fail at different depths. "gAAAAA==" decodes to four bytes with the right version
    // but is far too short, while the token with a '%' inside never gets past the base64 decoder.
    const std::string cases[] = {
        "",
        "\r\n",
        "====",
        "gAAAAA==",
        "%%%%",
        token_ + ".",
        token_.substr(0, 40) + "%" + token_.substr(40),
        std::string(token_.size(), 'A'),
        standard_alphabet,
    };
    // If token_ held neither character, the replaced text would equal the valid token and the case
    // would wrongly expect a refusal.
    ASSERT_NE(standard_alphabet, token_) << "pick data whose token holds '-' or '_'";
    for (const std::string& token : cases) {
        SCOPED_TRACE(testing::PrintToString(token));
        expect_rejected(token);
    }
}

// With a correct HMAC the remaining checks must still refuse: version byte,
// room for one block, whole blocks, and every way PKCS#7 padding can be wrong.
TEST_F(FernetBadToken, SignedTokensWithBrokenContentAreRejected) {
    // The helpers are right only if they can rebuild a genuine token.
    ASSERT_EQ(resign(decode(token_)), token_);
    ASSERT_EQ(forge(with_pkcs7(data_)), token_);

    const Bytes block = counting_bytes(0x61, 16);
    // Overwrites the end of a copy of the block, so the total stays at 16 bytes. The tail may hold
    // at most 16 values, or the copy would start before the block.
    auto ending = [&](std::initializer_list<std::uint8_t> tail) {
        Bytes b = block;
        std::copy(tail.begin(), tail.end(), b.end() - static_cast<std::ptrdiff_t>(tail.size()));
        return b;
    };
    Bytes empty_ciphertext = decode(token_);
    // The ciphertext lies between byte 25, where the IV ends, and the last 32 bytes, the HMAC.
    // Removing it leaves 57 bytes: a header and an HMAC with nothing to decrypt.
    empty_ciphertext.erase(empty_ciphertext.begin() + 25, empty_ciphertext.end() - 32);
    Bytes ragged = decode(token_);
    // The 33rd byte from the end is the last one of the ciphertext, just before the HMAC. Its
    // removal leaves 31 bytes, which is not a multiple of 16.
    ragged.erase(ragged.end() - 33);

    // Length bytes 0, 17 and 255 lie outside the valid 1 to 16. The other two padding cases name a
    // valid length over wrong bytes: in the last one, 15 of 16 bytes are right and the first is
    // not, so a check that skips part of the padding would let it through.
    const std::pair<std::string, std::string> cases[] = {
        {"version 0x81", forge(with_pkcs7(data_), 0x81)},
        {"version 0x00", forge(with_pkcs7(data_), 0x00)},
        {"no ciphertext", resign(empty_ciphertext)},
        {"ciphertext one byte short of whole blocks", resign(ragged)},
        {"padding byte 0", forge(ending({0x00}))},
        {"padding byte 17", forge(ending({0x11}))},
        {"padding byte 255", forge(ending({0xff}))},
        {"padding 2 over a 3", forge(ending({0x03, 0x02}))},
        {"padding 16 over one stray byte",
         forge(ending({0x00, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10}))},
    };
    for (const auto& [label, token] : cases) {
        SCOPED_TRACE(label);
        expect_rejected(token);
    }

    // The control: the same construction with good padding is accepted.
    EXPECT_EQ(cipher_.decrypt(forge(ending({0x03, 0x03, 0x03}))),
              Bytes(block.begin(), block.end() - 3));
}

// An editor that saves the companion again may add a line break or wrap it.
TEST(FernetTokenText, WhiteSpaceAroundOrInsideIsAccepted) {
    const FernetCipher cipher(kCountingKey);
    std::mt19937 rng(76);
    const Bytes data = random_bytes(200, rng);
    const std::string token = cipher.encrypt(data);
    std::string wrapped;
    for (std::size_t i = 0; i < token.size(); i += 76) wrapped += token.substr(i, 76) + "\n";

    for (const std::string& text :
         {token + "\n", token + "\r\n", " " + token + " \t\r\n", wrapped}) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(cipher.decrypt(text), data);
        // Sized from the text including its white space, as a caller would who has not cleaned it
        // first.
        Bytes out(FernetCipher::decrypt_buffer_size(text.size()));
        const std::size_t n = cipher.decrypt_into(text, out);
        // The smaller of n and the buffer size keeps the range valid if decrypt_into reports too
        // much, so the test fails by comparison instead of reading past the end.
        EXPECT_EQ(
            Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(n, out.size()))),
            data);
    }
}

// Tokens of some hundred KiB: a reader that works in pieces must carry base64
// groups, padding, white space and the held-back HMAC across its pieces.
TEST(FernetLargeToken, RoundTripsWrappedAndRejectsFlipsThroughout) {
    const FernetCipher cipher(kCountingKey);
    std::mt19937 rng(3);
    // Three sizes whose tokens end in no, one and two '=' characters.
    for (const std::size_t n : {200'000u, 200'016u, 200'032u}) {
        SCOPED_TRACE("data size " + std::to_string(n));
        const Bytes data = random_bytes(n, rng);
        const std::string token = cipher.encrypt(data);
        // The decoded tokens have 200073, 200089 and 200105 bytes. Divided by three they leave 0,
        // 1 and 2, so the texts end in no, two and one '='.
        ASSERT_EQ(token.size(), expected_token_size(n));
        EXPECT_EQ(cipher.decrypt(token), data);

        std::string wrapped;
        for (std::size_t i = 0; i < token.size(); i += 76) wrapped += token.substr(i, 76) + "\r\n";
        EXPECT_EQ(cipher.decrypt(wrapped), data);

        // White space at scattered places shifts the base64 groups against
        // any fixed piece size.
        std::string scattered = token;
        // The range keeps the original length as its upper end. Since scattered can just grow,
        // every drawn place stays a valid position for insert.
        std::uniform_int_distribution<std::size_t> place(0, token.size());
        for (int i = 0; i < 40; ++i) scattered.insert(place(rng), i % 2 == 0 ? "\n" : " \t");
        EXPECT_EQ(cipher.decrypt(scattered), data);

        const Bytes raw = decode(token);
        std::vector<std::size_t> positions;
        // A sample of the whole token. The step of 4093 is no multiple of 16, so the flipped byte
        // falls at changing offsets within the cipher blocks.
        for (std::size_t at = 0; at < raw.size(); at += 4093) positions.push_back(at);
        // The last 48 bytes are the final ciphertext block and the HMAC, and each of them is
        // tried. This is where a reader working in pieces has to decide what is data and what is
        // the signature.
        for (std::size_t at = raw.size() - 48; at < raw.size(); ++at) positions.push_back(at);
        for (const std::size_t at : positions) {
            Bytes tampered = raw;
            tampered[at] ^= 0x20;
            EXPECT_THROW(cipher.decrypt(encode(tampered)), BadTokenError) << "byte " << at;
        }
    }
}

// ---------------------------------------------------------------------------
// The caller-buffer variants.

TEST(FernetInto, AgreesWithTheAllocatingCallsAndStaysInItsBuffer) {
    constexpr char kGuard = '#';
    // With a fixed time and IV, both encrypting calls must produce the same text. Fresh IVs would
    // make them differ each time.
    const FernetCipher cipher(kCountingKey, fixed_entropy(1700000000, kIv));
    std::mt19937 rng(17);
    for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 100u, 4096u}) {
        SCOPED_TRACE("data size " + std::to_string(n));
        const Bytes data = random_bytes(n, rng);
        const std::string token = cipher.encrypt(data);

        const std::size_t size = FernetCipher::token_size(n);
        std::string text(size + 8, kGuard);
        // The span covers just the first size characters. The eight guards behind it belong to the
        // same string, so an overrun changes them and shows up in the comparison.
        cipher.encrypt_into(data, std::span<char>(text.data(), size));
        EXPECT_EQ(text, token + std::string(8, kGuard));

        const std::size_t room = FernetCipher::decrypt_buffer_size(token.size());
        Bytes out(room + 8, static_cast<std::uint8_t>(kGuard));
        const std::size_t got =
            cipher.decrypt_into(token, std::span<std::uint8_t>(out.data(), room));
        // Must stop the test on a mismatch, because the comparison below reads n bytes from out
        // and relies on that many having been written.
        ASSERT_EQ(got, n);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        // The guards begin at room, not at got: decrypt_into may use all of its span, including
        // the part behind the data it returns.
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(room), out.end(),
                                [](std::uint8_t b) { return b == kGuard; }))
            << "decrypt_into wrote past its span";
    }
}

// A caller that ignores the exception must not find the data in its buffer:
// neither when the HMAC is wrong nor when it is right but the padding is not.
TEST(FernetInto, FailedDecryptionLeavesNoPlaintextInTheBuffer) {
    const FernetCipher cipher(kCountingKey, fixed_entropy(499162800, kIv));
    const Bytes secret(48, 'Q');
    // One cipher block's worth of the repeated letter. It matches any full block of plaintext left
    // behind at any offset, and is long enough that ciphertext will not match it by chance.
    const Bytes run(16, 'Q');

    Bytes bad_mac = decode(cipher.encrypt(secret));
    bad_mac.back() ^= 1;
    Bytes bad_padding = secret;
    // A last byte of 0 is no valid padding length. The 48 bytes are whole blocks, so forge takes
    // them as they are, and 47 letters of plaintext could still be left behind.
    bad_padding.back() = 0x00;

    const std::pair<std::string, std::string> cases[] = {
        {"wrong HMAC", encode(bad_mac)},
        {"valid HMAC, bad padding", forge(bad_padding)},
    };
    for (const auto& [label, token] : cases) {
        SCOPED_TRACE(label);
        // The fill value differs from the letter searched for, so a match can come from nothing
        // but the decryption.
        Bytes out(FernetCipher::decrypt_buffer_size(token.size()), 0xA5);
        EXPECT_THROW(cipher.decrypt_into(token, out), BadTokenError);
        EXPECT_EQ(std::search(out.begin(), out.end(), run.begin(), run.end()), out.end())
            << "plaintext left in the caller's buffer";
    }
}

// ---------------------------------------------------------------------------
// Several jobs may run the cipher at once on their own threads.

TEST(FernetThreads, ConcurrentJobsRoundTripWithDistinctIvs) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    // One inner vector per thread, all created before the threads start. Each thread appends to
    // its own and the outer vector never grows, so no lock is needed.
    std::vector<std::vector<Iv>> ivs(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes t while threads run. The
        // two references stay valid since both objects outlive the joins below.
        threads.emplace_back([t, &ivs, &failures] {
            const FernetCipher cipher(core::derive_key("thread " + std::to_string(t)).view());
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int round = 0; round < kRounds; ++round) {
                // Sizes step through 0, 7, 14 and so on and wrap at 300: round 43 gives 1. 7 and
                // 300 share no factor, so the 150 rounds use 150 different sizes.
                const Bytes data = random_bytes(static_cast<std::size_t>(round * 7 % 300), rng);
                const std::string token = cipher.encrypt(data);
                // Counted in an atomic that the threads share and checked once after they are
                // done.
                if (cipher.decrypt(token) != data) ++failures;
                const Bytes raw = decode(token);
                Iv iv{};
                std::copy(raw.begin() + 9, raw.begin() + 25, iv.begin());
                ivs[static_cast<std::size_t>(t)].push_back(iv);
            }
        });
    }
    // All threads must be finished before ivs is read, since nothing else orders their writes
    // before the reads below.
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(failures.load(), 0) << "round trips that came back different";
    std::set<Iv> distinct;
    for (const auto& per_thread : ivs) distinct.insert(per_thread.begin(), per_thread.end());
    // The set merges equal IVs, so a single repeat, within a thread or between two, leaves fewer
    // than the 1200 entries of 8 threads with 150 rounds each.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kRounds)) << "an IV repeated";
}

}  // namespace
