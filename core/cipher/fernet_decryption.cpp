#include "fernet_decryption.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base64.h"
#include "base64_stream.h"
#include "fernet_steps.h"
#include "openssl_util.h"

namespace core {

namespace {

using namespace fernet_steps;  // the token layout and steps both halves share

// Length of the PKCS#7 padding that ends `block`, or 0 if it is malformed.
// The token's HMAC has already been verified, so this is no padding oracle.
std::size_t padding_size(const std::uint8_t* block_end) {
    const std::size_t pad = block_end[-1];
    if (pad == 0 || pad > FernetCipher::kBlockSize) return 0;
    for (std::size_t i = 1; i <= pad; ++i) {
        if (block_end[-static_cast<std::ptrdiff_t>(i)] != pad) return 0;
    }
    return pad;
}

}  // namespace

// Decoded bytes flow through `held`: the header comes off the front, and the
// last block and the HMAC tag (48 bytes) are always held back, since only the
// end of the token shows which bytes they are.
struct FernetOpener::State {
    static constexpr std::size_t kTail = FernetCipher::kBlockSize + FernetCipher::kMacSize;

    explicit State(const FernetCipher& cipher)
        : mac(new_hmac(cipher.signing_key_)),
          held(kTail + FernetCipher::kBlockSize + kSlice / 4 * 3 + 3) {}

    void take_header() {
        if (header_done || held_size < header.size()) return;
        std::memcpy(header.data(), held.data(), header.size());
        if (header[0] != kVersion) throw BadTokenError();
        header_done = true;
        mac_update(mac.get(), header.data(), header.size());
        drop_front(header.size());
    }

    // How many of `decoded` bytes (after the header) are surely ciphertext:
    // whole blocks, short of the tail that may be the last block and the tag.
    static std::size_t surely_ciphertext(std::size_t decoded) {
        if (decoded <= kTail) return 0;
        return (decoded - kTail) / FernetCipher::kBlockSize * FernetCipher::kBlockSize;
    }

    // Decodes straight into `out`, behind the bytes still held, so that the
    // ciphertext is not copied once more; what must be held back returns to
    // `held`. Returns how many bytes at `out` are ready.
    std::size_t open_piece(const char* text, std::size_t size, std::uint8_t* out, bool mac_now) {
        std::memcpy(out, held.data(), held_size);
        std::size_t total = held_size + decoder.update(text, size, out + held_size);
        held_size = 0;
        if (!header_done) {
            std::memcpy(held.data(), out, total);
            held_size = total;
            take_header();
            if (!header_done) return 0;
            std::memcpy(out, held.data(), held_size);
            total = held_size;
        }
        const std::size_t ready = surely_ciphertext(total);
        if (ready > 0 && mac_now) mac_update(mac.get(), out, ready);
        held_size = total - ready;
        std::memcpy(held.data(), out + ready, held_size);
        return ready;
    }

    void drop_front(std::size_t size) {
        std::memmove(held.data(), held.data() + size, held_size - size);
        held_size -= size;
    }

    ossl::MacCtx mac;
    base64::StreamDecoder decoder;
    Header header{};
    bool header_done = false;
    std::vector<std::uint8_t> held;
    std::size_t held_size = 0;
};

FernetOpener::FernetOpener(const FernetCipher& cipher) : state_(std::make_unique<State>(cipher)) {}

FernetOpener::~FernetOpener() = default;

std::size_t FernetOpener::max_update_size(std::size_t size) {
    return size / 4 * 3 + 3 + State::kTail + FernetCipher::kBlockSize;
}

std::size_t FernetOpener::update(std::string_view text, std::uint8_t* out) {
    return open(text, out, true);
}

std::size_t FernetOpener::decode(std::string_view text, std::uint8_t* out) {
    return open(text, out, false);
}

void FernetOpener::mac(std::span<const std::uint8_t> ciphertext) {
    mac_update(state_->mac.get(), ciphertext.data(), ciphertext.size());
}

std::size_t FernetOpener::open(std::string_view text, std::uint8_t* out, bool mac_now) {
    State& s = *state_;
    std::size_t written = 0;
    try {
        for (std::size_t offset = 0; offset < text.size(); offset += kSlice) {
            const std::size_t size = std::min(kSlice, text.size() - offset);
            written += s.open_piece(text.data() + offset, size, out + written, mac_now);
        }
    } catch (const base64::DecodeError&) {
        throw BadTokenError();
    }
    return written;
}

FernetOpener::Block FernetOpener::finish() {
    State& s = *state_;
    try {
        s.decoder.finish();
    } catch (const base64::DecodeError&) {
        throw BadTokenError();
    }
    if (!s.header_done || s.held_size != State::kTail) throw BadTokenError();
    Block last{};
    std::memcpy(last.data(), s.held.data(), last.size());
    mac_update(s.mac.get(), last.data(), last.size());
    const auto expected = mac_final(s.mac.get());
    if (CRYPTO_memcmp(expected.data(), s.held.data() + FernetCipher::kBlockSize,
                      FernetCipher::kMacSize) != 0)
        throw BadTokenError();
    return last;
}

bool FernetOpener::has_iv() const { return state_->header_done; }

std::span<const std::uint8_t, FernetCipher::kBlockSize> FernetOpener::iv() const {
    return std::span<const std::uint8_t, FernetCipher::kBlockSize>(
        state_->header.data() + kIvOffset, FernetCipher::kBlockSize);
}

struct FernetChainDecryptor::State {
    State(const FernetCipher& cipher, const std::uint8_t* iv)
        : aes(new_aes(cipher.encryption_key_, iv, false)) {
        EVP_CIPHER_CTX_set_padding(aes.get(), 0);
    }
    ossl::CipherCtx aes;
};

FernetChainDecryptor::FernetChainDecryptor(
    const FernetCipher& cipher, std::span<const std::uint8_t, FernetCipher::kBlockSize> iv)
    : state_(std::make_unique<State>(cipher, iv.data())) {}

FernetChainDecryptor::~FernetChainDecryptor() = default;

void FernetChainDecryptor::update(std::span<const std::uint8_t> ciphertext, std::uint8_t* out) {
    for (std::size_t offset = 0; offset < ciphertext.size(); offset += kSlice) {
        const std::size_t size = std::min(kSlice, ciphertext.size() - offset);
        cipher_update(state_->aes.get(), out + offset, ciphertext.data() + offset, size);
    }
}

// The padding is checked only after the opener has verified the HMAC, so
// this is no padding oracle.
std::size_t FernetChainDecryptor::finish(const FernetOpener::Block& last, std::uint8_t* out) {
    std::uint8_t block[FernetCipher::kBlockSize];
    cipher_update(state_->aes.get(), block, last.data(), FernetCipher::kBlockSize);
    const std::size_t pad = padding_size(block + FernetCipher::kBlockSize);
    if (pad == 0) {
        OPENSSL_cleanse(block, sizeof block);
        throw BadTokenError();
    }
    std::memcpy(out, block, FernetCipher::kBlockSize - pad);
    OPENSSL_cleanse(block, sizeof block);
    return FernetCipher::kBlockSize - pad;
}

}  // namespace core
