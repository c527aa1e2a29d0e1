/*
 * Encodes bytes to base64 in either alphabet and decodes the URL-safe one only, from input that
 * may arrive in pieces of any size. The encoder carries up to two bytes between updates and the
 * decoder an unfinished group, so where the input is split does not change the output. After the
 * last update comes finish, which pads the encoder's tail or rejects text cut inside a group. The
 * free functions at the end run that sequence for input held in one piece.
 */
#include "base64.h"

#include <array>

#include "base64_stream.h"

namespace core::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Sextets end at 63, so the classes start at 64 and one comparison tells alphabet characters from
// the rest.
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

inline void encode_group(const char* table, std::uint32_t v, char* out) {
    out[0] = table[(v >> 18) & 63];
    out[1] = table[(v >> 12) & 63];
    out[2] = table[(v >> 6) & 63];
    out[3] = table[v & 63];
}

// Encodes whole 3-byte groups; returns the number of bytes consumed.
std::size_t encode_groups(const char* table, const std::uint8_t* in, std::size_t size, char*& out) {
    const std::size_t whole = size / 3 * 3;
    for (std::size_t i = 0; i < whole; i += 3, out += 4) {
        encode_group(table, std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2],
                     out);
    }
    return whole;
}

[[noreturn]] void fail(const char* why) { throw DecodeError(why); }

}  // namespace

StreamEncoder::StreamEncoder(char* out, bool url_safe)
    : table_(url_safe ? kUrlSafe : kStandard), out_(out) {}

// Tops up a carried group first, then encodes whole groups straight from the input and carries the
// rest. Updates of 4 and 2 bytes write one group and carry 1 byte, then fill that group and write
// it.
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

// Missing bytes count as zero bits and their characters become '='. The single byte 0x4D gives
// sextets 19 and 16, hence "TQ==". With nothing carried, no padding is written.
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
            while (i + 4 <= size) {
                const auto* p = reinterpret_cast<const unsigned char*>(in + i);
                const std::uint8_t a = kUrlDecode[p[0]], b = kUrlDecode[p[1]], c = kUrlDecode[p[2]],
                                   d = kUrlDecode[p[3]];
                // Each class above 63 has bit 6 set and no sextet has, so the OR reaches 64
                // exactly when one of the four is not an alphabet character.
                if ((a | b | c | d) >= 64) break;
                const std::uint32_t v =
                    std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
                out[0] = static_cast<std::uint8_t>(v >> 16);
                out[1] = static_cast<std::uint8_t>(v >> 8);
                out[2] = static_cast<std::uint8_t>(v);
                out += 3;
                i += 4;
            }
        }
        // Handles white space, padding, errors and groups split between calls; the fast path
        // resumes once the group is complete.
        if (i < size) i += decode_slow(in + i, size - i, out);
    }
    return static_cast<std::size_t>(out - start);
}

// Takes one character (or one run of white space) off the front; returns how many were consumed.
std::size_t StreamDecoder::decode_slow(const char* in, std::size_t size, std::uint8_t*& out) {
    std::size_t i = 0;
    while (i < size && kUrlDecode[static_cast<unsigned char>(in[i])] == kWhiteSpace) ++i;
    // White space leaves the group state alone, so a line break may fall inside a group or after
    // the padding.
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
    // For "xx==" the first '=' makes 2 + 1 = 3, so nothing is written until the second arrives.
    if (group_size_ + ++padding_ < 4) return;
    // Moves the sextets to the top of the 24 bits: "TQ" holds 0x4D0, shifted by 12 to 0x4D0000,
    // whose top byte is 0x4D.
    const std::uint32_t v = group_ << (6 * (4 - group_size_));
    *out++ = static_cast<std::uint8_t>(v >> 16);
    if (group_size_ == 3) *out++ = static_cast<std::uint8_t>(v >> 8);
    group_ = 0;
    group_size_ = 0;
    padding_ = 0;
    ended_ = true;
}

void StreamDecoder::finish() const {
    // Padding is required: "TQ" alone leaves two sextets pending and throws.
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
    // Sized for the upper bound, then cut to the count written, since padding and white space
    // yield no bytes.
    std::vector<std::uint8_t> bytes(max_decoded_size(text.size()));
    bytes.resize(decode_url_into(text, bytes.data()));
    return bytes;
}

}  // namespace core::base64
