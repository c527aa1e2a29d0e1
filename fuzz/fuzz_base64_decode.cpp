// Fuzzes the URL-safe base64 decoder: the one-shot decode_url against the
// incremental StreamDecoder fed the same text in pieces of many sizes and
// against a plain reference decoder, and the encoders on the same bytes.
//
// Properties: all three decoders accept the same texts with the same bytes
// and reject the same texts, ours with DecodeError only; an accepted text,
// white space removed, is the canonical encoding of its bytes except for the
// unused low bits of its last character before padding; encoding
// round-trips, in one piece or many, in both alphabets.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/cipher/base64.h"
#include "core/cipher/base64_stream.h"
#include "fuzz_check.h"

namespace {

namespace b64 = core::base64;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::optional<Bytes> decode_one_shot(std::string_view text) {
    try {
        return b64::decode_url(text);
    } catch (const b64::DecodeError&) {
        return std::nullopt;
    }
}

// Each piece goes to update() with an output buffer of exactly the documented
// bound, a heap block of its own, so AddressSanitizer sees any write past it.
template <typename NextSize>
std::optional<Bytes> decode_in_pieces(std::string_view text, NextSize next_size) {
    b64::StreamDecoder decoder;
    Bytes decoded;
    try {
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t size = std::min(next_size(), text.size() - at);
            Bytes out(size / 4 * 3 + 3);
            const std::size_t written = decoder.update(text.data() + at, size, out.data());
            FUZZ_CHECK(written <= out.size());
            decoded.insert(decoded.end(), out.begin(),
                           out.begin() + static_cast<std::ptrdiff_t>(written));
            at += size;
        }
        decoder.finish();
    } catch (const b64::DecodeError&) {
        return std::nullopt;
    }
    return decoded;
}

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The documented rules, written plainly and independently of the codec's
// fast paths: white space dropped, then whole groups of four alphabet
// characters, the last of which may end in "=" or "==".
std::optional<Bytes> decode_reference(std::string_view text) {
    std::string chars;
    for (char c : text)
        if (!is_white_space(c)) chars += c;
    if (chars.size() % 4 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t group = 0; group < chars.size(); group += 4) {
        const bool last = group + 4 == chars.size();
        std::uint32_t value = 0;
        int pad = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const char c = chars[group + i];
            if (c == '=') {
                if (!last || i < 2) return std::nullopt;
                ++pad;
                value <<= 6;
                continue;
            }
            const std::size_t sextet = kUrlAlphabet.find(c);
            if (sextet == std::string_view::npos || pad > 0) return std::nullopt;
            value = value << 6 | static_cast<std::uint32_t>(sextet);
        }
        out.push_back(static_cast<std::uint8_t>(value >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(value >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

void check_canonical(std::string_view text, const Bytes& decoded) {
    std::string stripped;
    for (char c : text)
        if (!is_white_space(c)) stripped += c;
    const std::string canonical = b64::encode(decoded, b64::Alphabet::UrlSafe);
    FUZZ_CHECK(stripped.size() == canonical.size());
    const std::size_t pad = canonical.size() - (canonical.find_last_not_of('=') + 1);
    for (std::size_t i = 0; i < canonical.size(); ++i) {
        if (pad > 0 && i == canonical.size() - pad - 1) {
            // One '=' leaves the low 2 bits of this character unused, two leave 4.
            const std::size_t unused = pad == 1 ? 2 : 4;
            const std::size_t got = kUrlAlphabet.find(stripped[i]);
            FUZZ_CHECK(got != std::string_view::npos);
            FUZZ_CHECK(got >> unused == kUrlAlphabet.find(canonical[i]) >> unused);
        } else {
            FUZZ_CHECK(stripped[i] == canonical[i]);
        }
    }
}

void check_encoders(const Bytes& bytes, std::uint32_t split_seed) {
    const std::string url = b64::encode(bytes, b64::Alphabet::UrlSafe);
    const std::string standard = b64::encode(bytes, b64::Alphabet::Standard);
    FUZZ_CHECK(url.size() == b64::encoded_size(bytes.size()));
    std::string translated = standard;
    std::replace(translated.begin(), translated.end(), '+', '-');
    std::replace(translated.begin(), translated.end(), '/', '_');
    FUZZ_CHECK(translated == url);
    FUZZ_CHECK(b64::decode_url(url) == bytes);

    std::string pieces(url.size(), '\0');
    b64::StreamEncoder encoder(pieces.data(), true);
    std::minstd_rand random(split_seed);
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t size = std::min<std::size_t>(random() % 8, bytes.size() - at);
        encoder.update(bytes.data() + at, size);
        at += size;
    }
    encoder.finish();
    FUZZ_CHECK(encoder.position() == pieces.data() + pieces.size());
    FUZZ_CHECK(pieces == url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<Bytes> whole = decode_one_shot(text);
    FUZZ_CHECK(whole == decode_reference(text));

    for (const std::size_t stride : {1, 2, 3, 4, 5, 7, 64}) {
        FUZZ_CHECK(decode_in_pieces(text, [stride] { return stride; }) == whole);
    }
    // And an irregular split that depends on the input.
    std::uint32_t seed = static_cast<std::uint32_t>(size);
    for (const std::uint8_t byte : std::string_view(text).substr(0, 16)) seed = seed * 31 + byte;
    std::minstd_rand random(seed | 1);
    FUZZ_CHECK(decode_in_pieces(text, [&] { return std::size_t{random() % 9}; }) == whole);

    if (whole) check_canonical(text, *whole);
    check_encoders(Bytes(data, data + size), seed);
    return 0;
}
