#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fernet.h"

namespace core {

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

}  // namespace core
