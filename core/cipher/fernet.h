#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// A new token made in two halves, so that the serial AES chain and the HMAC
// with base64 can run on two cores. FernetChainEncryptor turns data into
// ciphertext; FernetSealer MACs and encodes the header and that ciphertext,
// fed in the same order, into the token's characters.
class FernetChainEncryptor {
  public:
    using Header = std::array<std::uint8_t, FernetCipher::kHeaderSize>;
    explicit FernetChainEncryptor(const FernetCipher& cipher);
    ~FernetChainEncryptor();
    FernetChainEncryptor(const FernetChainEncryptor&) = delete;
    FernetChainEncryptor& operator=(const FernetChainEncryptor&) = delete;

    const Header& header() const;
    // Writes at most data.size() + kBlockSize bytes at `out`; returns how many.
    std::size_t update(std::span<const std::uint8_t> data, std::uint8_t* out);
    // The last, padded block: kBlockSize bytes at `out`.
    std::size_t finish(std::uint8_t* out);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

class FernetSealer {
  public:
    FernetSealer(const FernetCipher& cipher, const FernetChainEncryptor::Header& header);
    ~FernetSealer();
    FernetSealer(const FernetSealer&) = delete;
    FernetSealer& operator=(const FernetSealer&) = delete;

    // Room that update needs at `out` for `size` bytes of ciphertext.
    static std::size_t max_update_size(std::size_t size);
    // The header, when no update came before, and the HMAC tag.
    static constexpr std::size_t kMaxFinishSize = 84;
    std::size_t update(std::span<const std::uint8_t> ciphertext, char* out);
    std::size_t finish(char* out);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The parts of a token's decryption, for two cores. FernetOpener decodes the
// token, checks its header and MACs exactly the bytes it hands on as
// ciphertext (or leaves that MAC to a second thread); FernetChainDecryptor
// decrypts those bytes. The plaintext is authentic only once the opener's
// finish() has returned.
class FernetOpener {
  public:
    using Block = std::array<std::uint8_t, FernetCipher::kBlockSize>;
    explicit FernetOpener(const FernetCipher& cipher);
    ~FernetOpener();
    FernetOpener(const FernetOpener&) = delete;
    FernetOpener& operator=(const FernetOpener&) = delete;

    // Room that update needs at `out` for `size` characters of token.
    static std::size_t max_update_size(std::size_t size);
    // Writes at `out` the whole blocks that are surely ciphertext and not the
    // last one, MACs them, and returns how many bytes.
    std::size_t update(std::string_view text, std::uint8_t* out);
    // As update, but what it hands on is not MACed: the caller passes exactly
    // those bytes, in order, to mac() before finish(). So the MAC can run on
    // a second core: decode and mac may run at once on two threads, while
    // finish must wait for the last mac. Not to be mixed with update on one
    // token.
    std::size_t decode(std::string_view text, std::uint8_t* out);
    void mac(std::span<const std::uint8_t> ciphertext);
    // Checks the token's end and its HMAC (in constant time) and returns the
    // last ciphertext block. Throws BadTokenError.
    Block finish();
    // Whether the header has been read, and with it the IV.
    bool has_iv() const;
    std::span<const std::uint8_t, FernetCipher::kBlockSize> iv() const;

  private:
    std::size_t open(std::string_view text, std::uint8_t* out, bool mac_now);
    struct State;
    std::unique_ptr<State> state_;
};

class FernetChainDecryptor {
  public:
    FernetChainDecryptor(const FernetCipher& cipher,
                         std::span<const std::uint8_t, FernetCipher::kBlockSize> iv);
    ~FernetChainDecryptor();
    FernetChainDecryptor(const FernetChainDecryptor&) = delete;
    FernetChainDecryptor& operator=(const FernetChainDecryptor&) = delete;

    // Decrypts whole blocks; `out` may be `ciphertext` itself.
    void update(std::span<const std::uint8_t> ciphertext, std::uint8_t* out);
    // Decrypts the last block and checks its padding (throws BadTokenError);
    // returns the 0-15 plaintext bytes written at `out`.
    std::size_t finish(const FernetOpener::Block& last, std::uint8_t* out);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace core
