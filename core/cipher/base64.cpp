#include "base64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base64_stream.h"

namespace core::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kWhiteSpace = 64;
constexpr std::uint8_t kPad = 65;
constexpr std::uint8_t kInvalid = 66;

constexpr std::array<std::uint8_t, 256> make_url_decode_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kInvalid);
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kUrlSafe[i])] = i;
    for (char c : {' ', '\t', '\r', '\n'}) table[static_cast<unsigned char>(c)] = kWhiteSpace;
    table['='] = kPad;
    return table;
}

constexpr auto kUrlDecode = make_url_decode_table();

// Two characters per 12 input bits: halves the table look-ups of the encoder.
using PairTable = std::array<std::uint16_t, 4096>;
constexpr PairTable make_pair_table(const char* alphabet) {
    PairTable table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Little-endian: the first character goes to the lower address.
        table[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(alphabet[i >> 6]) |
                                              static_cast<unsigned char>(alphabet[i & 63]) << 8);
    }
    return table;
}
constexpr PairTable kStandardPairs = make_pair_table(kStandard);
constexpr PairTable kUrlSafePairs = make_pair_table(kUrlSafe);

// The sextet of each position pre-shifted into place, so a group decodes with
// four look-ups and three ORs. Anything outside the alphabet sets bit 24 or above.
using ShiftedTable = std::array<std::uint32_t, 256>;
constexpr ShiftedTable make_shifted_table(int shift) {
    ShiftedTable table{};
    for (std::size_t c = 0; c < table.size(); ++c) {
        const std::uint8_t value = kUrlDecode[c];
        table[c] = value < 64 ? std::uint32_t{value} << shift : 0xFF000000u;
    }
    return table;
}
constexpr ShiftedTable kShifted0 = make_shifted_table(18);
constexpr ShiftedTable kShifted1 = make_shifted_table(12);
constexpr ShiftedTable kShifted2 = make_shifted_table(6);
constexpr ShiftedTable kShifted3 = make_shifted_table(0);

inline std::uint64_t load_big_endian_64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap64(v);
}

#if defined(__x86_64__)
// AVX2 loops after Mula and Lemire, "Faster Base64 Encoding and Decoding Using
// AVX2 Instructions" (2018), for the multi-GiB tokens of the file jobs; the
// scalar loops below finish the tail and serve CPUs without AVX2.
const bool kHaveAvx2 = __builtin_cpu_supports("avx2");

// 24 bytes to 32 characters per step; returns the bytes consumed.
__attribute__((target("avx2"))) std::size_t encode_avx2(bool url_safe, const std::uint8_t* in,
                                                        std::size_t size, char* out) {
    // Per character class, what is added to a sextet: 0-25 'A', 26-51 'a',
    // 52-61 '0', then the two characters in which the alphabets differ.
    const __m256i offsets =
        _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, url_safe ? -17 : -19,
                         url_safe ? 32 : -16, 65, 0, 0, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4,
                         url_safe ? -17 : -19, url_safe ? 32 : -16, 65, 0, 0);
    // Each 32-bit word gets the bytes b1 b0 b2 b1 of its 3-byte group.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                            2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    std::size_t i = 0;
    for (; i + 32 <= size; i += 24, out += 32) {
        const __m256i bytes = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12)), 1);
        const __m256i groups = _mm256_shuffle_epi8(bytes, spread);
        const __m256i high = _mm256_mulhi_epu16(
            _mm256_and_si256(groups, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
        const __m256i low = _mm256_mullo_epi16(
            _mm256_and_si256(groups, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
        const __m256i sextets = _mm256_or_si256(high, low);
        __m256i classes = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
        classes = _mm256_or_si256(classes,
                                  _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), sextets),
                                                   _mm256_set1_epi8(13)));
        const __m256i chars = _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, classes));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
    }
    return i;
}

// 32 URL-safe characters to 24 bytes per step, while every character is of the
// alphabet and 16 more characters follow; returns the characters consumed.
__attribute__((target("avx2"))) std::size_t decode_url_avx2(const char* in, std::size_t size,
                                                            std::uint8_t*& out) {
    // Signed compares: bytes of 0x80 and above are negative and fall in no range.
    const __m256i before_upper = _mm256_set1_epi8('A' - 1), after_upper = _mm256_set1_epi8('Z' + 1);
    const __m256i before_lower = _mm256_set1_epi8('a' - 1), after_lower = _mm256_set1_epi8('z' + 1);
    const __m256i before_digit = _mm256_set1_epi8('0' - 1), after_digit = _mm256_set1_epi8('9' + 1);
    const __m256i dash = _mm256_set1_epi8('-'), underscore = _mm256_set1_epi8('_');
    const __m256i upper_offset = _mm256_set1_epi8(-65), lower_offset = _mm256_set1_epi8(-71);
    const __m256i digit_offset = _mm256_set1_epi8(4), dash_offset = _mm256_set1_epi8(17);
    const __m256i underscore_offset = _mm256_set1_epi8(-32);
    const __m256i merge_pairs = _mm256_set1_epi32(0x01400140);
    const __m256i merge_words = _mm256_set1_epi32(0x00011000);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                          1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    std::uint8_t* at = out;
    std::size_t i = 0;
    for (; i + 48 <= size; i += 32, at += 24) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i upper =
            _mm256_and_si256(_mm256_cmpgt_epi8(c, before_upper), _mm256_cmpgt_epi8(after_upper, c));
        const __m256i lower =
            _mm256_and_si256(_mm256_cmpgt_epi8(c, before_lower), _mm256_cmpgt_epi8(after_lower, c));
        const __m256i digit =
            _mm256_and_si256(_mm256_cmpgt_epi8(c, before_digit), _mm256_cmpgt_epi8(after_digit, c));
        const __m256i is_dash = _mm256_cmpeq_epi8(c, dash);
        const __m256i is_underscore = _mm256_cmpeq_epi8(c, underscore);
        const __m256i valid =
            _mm256_or_si256(_mm256_or_si256(upper, lower),
                            _mm256_or_si256(digit, _mm256_or_si256(is_dash, is_underscore)));
        if (_mm256_movemask_epi8(valid) != -1) break;
        const __m256i offset = _mm256_or_si256(
            _mm256_or_si256(_mm256_and_si256(upper, upper_offset),
                            _mm256_and_si256(lower, lower_offset)),
            _mm256_or_si256(_mm256_and_si256(digit, digit_offset),
                            _mm256_or_si256(_mm256_and_si256(is_dash, dash_offset),
                                            _mm256_and_si256(is_underscore, underscore_offset))));
        const __m256i sextets = _mm256_add_epi8(c, offset);
        // Pairs of sextets to 12 bits, pairs of those to 24 bits per 32-bit word.
        const __m256i words =
            _mm256_madd_epi16(_mm256_maddubs_epi16(sextets, merge_pairs), merge_words);
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
        // 24 bytes and 8 that the next steps overwrite (or that lie past the
        // decoded end, within the caller's size / 4 * 3 + 3 bytes): one store is cheaper.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), bytes);
    }
    out = at;
    return i;
}
#endif

inline void encode_group(const char* table, std::uint32_t v, char* out) {
    out[0] = table[(v >> 18) & 63];
    out[1] = table[(v >> 12) & 63];
    out[2] = table[(v >> 6) & 63];
    out[3] = table[v & 63];
}

// Encodes whole 3-byte groups; returns the number of bytes consumed.
std::size_t encode_groups(const char* table, const std::uint8_t* in, std::size_t size, char*& out) {
    const PairTable& pairs = table == kUrlSafe ? kUrlSafePairs : kStandardPairs;
    std::size_t i = 0;
#if defined(__x86_64__)
    if (kHaveAvx2) {
        i = encode_avx2(table == kUrlSafe, in, size, out);
        out += i / 3 * 4;
    }
#endif
    // Six bytes per step, read with one 8-byte load (so two bytes must follow).
    for (; i + 8 <= size; i += 6, out += 8) {
        const std::uint64_t v = load_big_endian_64(in + i);
        const std::uint16_t chars[4] = {pairs[v >> 52], pairs[(v >> 40) & 0xfff],
                                        pairs[(v >> 28) & 0xfff], pairs[(v >> 16) & 0xfff]};
        std::memcpy(out, chars, sizeof chars);
    }
    const std::size_t whole = size / 3 * 3;
    for (; i < whole; i += 3, out += 4) {
        encode_group(table, std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2],
                     out);
    }
    return whole;
}

[[noreturn]] void fail(const char* why) { throw DecodeError(why); }

}  // namespace

StreamEncoder::StreamEncoder(char* out, bool url_safe)
    : table_(url_safe ? kUrlSafe : kStandard), out_(out) {}

void StreamEncoder::update(const std::uint8_t* in, std::size_t size) {
    while (carry_size_ > 0 && carry_size_ < 3 && size > 0) {
        if (carry_size_ == 2) {
            encode_group(table_,
                         std::uint32_t{carry_[0]} << 16 | std::uint32_t{carry_[1]} << 8 | in[0],
                         out_);
            out_ += 4;
            carry_size_ = 0;
        } else {
            carry_[carry_size_++] = in[0];
        }
        ++in;
        --size;
    }
    const std::size_t used = encode_groups(table_, in, size, out_);
    for (std::size_t i = used; i < size; ++i) carry_[carry_size_++] = in[i];
}

void StreamEncoder::finish() {
    if (carry_size_ == 0) return;
    const std::uint32_t v =
        std::uint32_t{carry_[0]} << 16 | (carry_size_ == 2 ? std::uint32_t{carry_[1]} << 8 : 0u);
    encode_group(table_, v, out_);
    out_[3] = '=';
    if (carry_size_ == 1) out_[2] = '=';
    out_ += 4;
    carry_size_ = 0;
}

std::size_t StreamDecoder::update(const char* in, std::size_t size, std::uint8_t* out) {
    std::uint8_t* const start = out;
    std::size_t i = 0;
    while (i < size) {
        // Fast path: four alphabet characters on a group boundary.
        if (group_size_ == 0 && !ended_) {
            const auto* p = reinterpret_cast<const unsigned char*>(in);
#if defined(__x86_64__)
            if (kHaveAvx2) i += decode_url_avx2(in + i, size - i, out);
#endif
            // Two groups per step with one 8-byte store, while at least one
            // more group follows: the two bytes past the six are its to overwrite.
            while (i + 12 <= size) {
                const std::uint32_t v = kShifted0[p[i]] | kShifted1[p[i + 1]] |
                                        kShifted2[p[i + 2]] | kShifted3[p[i + 3]];
                const std::uint32_t w = kShifted0[p[i + 4]] | kShifted1[p[i + 5]] |
                                        kShifted2[p[i + 6]] | kShifted3[p[i + 7]];
                if ((v | w) >> 24) break;
                const std::uint64_t both =
                    __builtin_bswap64(std::uint64_t{v} << 40 | std::uint64_t{w} << 16);
                std::memcpy(out, &both, sizeof both);
                out += 6;
                i += 8;
            }
            while (i + 4 <= size) {
                const std::uint32_t v = kShifted0[p[i]] | kShifted1[p[i + 1]] |
                                        kShifted2[p[i + 2]] | kShifted3[p[i + 3]];
                if (v >> 24) break;
                out[0] = static_cast<std::uint8_t>(v >> 16);
                out[1] = static_cast<std::uint8_t>(v >> 8);
                out[2] = static_cast<std::uint8_t>(v);
                out += 3;
                i += 4;
            }
        }
        if (i < size) i += decode_slow(in + i, size - i, out);
    }
    return static_cast<std::size_t>(out - start);
}

// Takes one character (or one run of white space) off the front; returns how many were consumed.
std::size_t StreamDecoder::decode_slow(const char* in, std::size_t size, std::uint8_t*& out) {
    std::size_t i = 0;
    while (i < size && kUrlDecode[static_cast<unsigned char>(in[i])] == kWhiteSpace) ++i;
    if (i > 0) return i;
    const std::uint8_t value = kUrlDecode[static_cast<unsigned char>(in[0])];
    if (value == kInvalid) fail("character outside the base64 alphabet");
    if (value == kPad) {
        take_padding(out);
        return 1;
    }
    if (ended_ || padding_ > 0) fail("data after base64 padding");
    group_ = group_ << 6 | value;
    if (++group_size_ == 4) {
        *out++ = static_cast<std::uint8_t>(group_ >> 16);
        *out++ = static_cast<std::uint8_t>(group_ >> 8);
        *out++ = static_cast<std::uint8_t>(group_);
        group_ = 0;
        group_size_ = 0;
    }
    return 1;
}

void StreamDecoder::take_padding(std::uint8_t*& out) {
    if (ended_) fail("too much base64 padding");
    // "xx==" or "xxx=": padding may only complete a group of two or three sextets.
    if (group_size_ < 2) fail("misplaced base64 padding");
    if (group_size_ + ++padding_ < 4) return;
    const std::uint32_t v = group_ << (6 * (4 - group_size_));
    *out++ = static_cast<std::uint8_t>(v >> 16);
    if (group_size_ == 3) *out++ = static_cast<std::uint8_t>(v >> 8);
    group_ = 0;
    group_size_ = 0;
    padding_ = 0;
    ended_ = true;
}

void StreamDecoder::finish() const {
    if (!ended_ && (group_size_ != 0 || padding_ != 0)) fail("base64 text ends inside a group");
}

void encode_into(std::span<const std::uint8_t> in, char* out, Alphabet alphabet) {
    StreamEncoder encoder(out, alphabet == Alphabet::UrlSafe);
    encoder.update(in.data(), in.size());
    encoder.finish();
}

std::string encode(std::span<const std::uint8_t> in, Alphabet alphabet) {
    std::string text(encoded_size(in.size()), '\0');
    encode_into(in, text.data(), alphabet);
    return text;
}

std::size_t decode_url_into(std::string_view text, std::uint8_t* out) {
    StreamDecoder decoder;
    const std::size_t size = decoder.update(text.data(), text.size(), out);
    decoder.finish();
    return size;
}

std::vector<std::uint8_t> decode_url(std::string_view text) {
    std::vector<std::uint8_t> bytes(max_decoded_size(text.size()));
    bytes.resize(decode_url_into(text, bytes.data()));
    return bytes;
}

}  // namespace core::base64
