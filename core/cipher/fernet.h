#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/secret.h"

namespace core {

// Every way a token can be unreadable: not base64, wrong version, too short,
// HMAC mismatch, misaligned ciphertext, bad padding. Deliberately one type with
// one text, so a wrong password cannot be told from a damaged file.
class BadTokenError : public std::runtime_error {
  public:
    BadTokenError() : std::runtime_error("invalid token") {}
};

// Where a new token's creation time and IV come from. Tests fix both to
// reproduce published vectors; production uses the clock and RAND_bytes.
struct TokenEntropy {
    std::function<std::uint64_t()> now_seconds;
    std::function<void(std::span<std::uint8_t, 16>)> fill_iv;

    static TokenEntropy system();
};

// Fernet tokens (version 0x80, AES-128-CBC + HMAC-SHA256), keyed by key text
// as derive_key returns it. No age limit: the timestamp is carried, never checked.
// Each operation in two halves for two cores: fernet_encryption.h, fernet_decryption.h.
class FernetCipher {
  public:
    static constexpr std::size_t kBlockSize = 16;
    static constexpr std::size_t kHeaderSize = 1 + 8 + 16;  // version, time, IV
    static constexpr std::size_t kMacSize = 32;

    // Throws std::invalid_argument unless key_text is URL-safe base64 of 32 bytes.
    explicit FernetCipher(std::string_view key_text, TokenEntropy entropy = TokenEntropy::system());

    std::string encrypt(std::span<const std::uint8_t> data) const;
    std::vector<std::uint8_t> decrypt(std::string_view token) const;

    // The same two operations on caller-provided memory, so the file jobs can
    // work straight between file mappings without holding another copy.
    static std::size_t token_size(std::size_t data_size);
    // `token` must hold exactly token_size(data.size()) characters.
    void encrypt_into(std::span<const std::uint8_t> data, std::span<char> token) const;
    // Room that decrypt_into needs for a token of the given length.
    static std::size_t decrypt_buffer_size(std::size_t token_size);
    // Returns the data size. The HMAC is checked before any plaintext reaches
    // `out`; on BadTokenError `out` holds no plaintext.
    std::size_t decrypt_into(std::string_view token, std::span<std::uint8_t> out) const;

  private:
    friend class FernetChainEncryptor;
    friend class FernetSealer;
    friend class FernetOpener;
    friend class FernetChainDecryptor;
    SecretBytes signing_key_;
    SecretBytes encryption_key_;
    TokenEntropy entropy_;
};

}  // namespace core
