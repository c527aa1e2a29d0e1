#pragma once

// Incremental base64 codec, used where the token is produced or consumed piece
// by piece between file mappings. Hand-written because OpenSSL's codec has no
// URL-safe alphabet and its own white-space and line-length rules, and a
// translation pass over a multi-GiB token would cost as much as the cipher.

#include <cstddef>
#include <cstdint>

namespace core::base64 {

// Writes the encoding of the bytes fed to it, in order, to consecutive characters at `out`.
class StreamEncoder {
  public:
    StreamEncoder(char* out, bool url_safe);
    void update(const std::uint8_t* in, std::size_t size);
    // Encodes the 0-2 bytes still held back, with '=' padding.
    void finish();
    char* position() const { return out_; }
    // Continues the encoding at another place, for output written in pieces.
    void redirect(char* out) { out_ = out; }

  private:
    const char* table_;
    char* out_;
    std::uint8_t carry_[2] = {};
    std::size_t carry_size_ = 0;
};

// Decodes URL-safe base64 fed to it in pieces of any size; throws DecodeError.
class StreamDecoder {
  public:
    // Returns the number of bytes written at `out` (at most size / 4 * 3 + 3).
    std::size_t update(const char* in, std::size_t size, std::uint8_t* out);
    // Checks that the input ended on a whole group.
    void finish() const;

  private:
    std::size_t decode_slow(const char* in, std::size_t size, std::uint8_t*& out);
    void take_padding(std::uint8_t*& out);

    std::uint32_t group_ = 0;
    int group_size_ = 0;  // sextets held, 0..3
    int padding_ = 0;     // '=' seen in the final group
    bool ended_ = false;  // the padded final group is complete
};

}  // namespace core::base64
