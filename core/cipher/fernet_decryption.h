#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "fernet.h"

namespace core {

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
