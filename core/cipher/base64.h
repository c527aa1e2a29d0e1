#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace core::base64 {

enum class Alphabet { Standard, UrlSafe };

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Length of the padded encoding of n bytes.
constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Encodes `in` into exactly encoded_size(in.size()) characters at `out`, padded with '='.
void encode_into(std::span<const std::uint8_t> in, char* out, Alphabet alphabet);
std::string encode(std::span<const std::uint8_t> in, Alphabet alphabet);

// Decodes URL-safe base64 with '=' padding. ASCII white space (space, tab, CR,
// LF) is skipped wherever it stands; any other character outside the alphabet,
// misplaced padding or a dangling partial group throws DecodeError.
std::vector<std::uint8_t> decode_url(std::string_view text);

// Upper bound of the decoded size of `text`, for callers that decode into their own buffer.
constexpr std::size_t max_decoded_size(std::size_t text_size) { return text_size / 4 * 3 + 2; }

// Decodes into `out` (at least max_decoded_size(text.size()) bytes); returns the decoded size.
std::size_t decode_url_into(std::string_view text, std::uint8_t* out);

}  // namespace core::base64
