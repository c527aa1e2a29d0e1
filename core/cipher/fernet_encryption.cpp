/*
 * Makes a token in two stages that share nothing mutable: one encrypts data as a CBC chain, the
 * other MACs and base64-encodes the header and the ciphertext. The encryptor creates the header,
 * with time and IV, when it is constructed, and the sealer takes a copy. Each stage gets its input
 * in order through update, then exactly one finish, and the encryptor's final block must reach the
 * sealer before the sealer finishes.
 */
#include "fernet_encryption.h"

#include <algorithm>

#include "base64.h"
#include "base64_stream.h"
#include "fernet_steps.h"
#include "openssl_util.h"

namespace core {

namespace {

using namespace fernet_steps;  // the token layout and steps both halves share

Header make_header(const TokenEntropy& entropy) {
    Header header{};
    header[0] = kVersion;
    const std::uint64_t now = entropy.now_seconds();
    // The time goes in big-endian: for 0x0102, header[7] is 0x01 and header[8] is 0x02.
    for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<std::uint8_t>(now >> (56 - 8 * i));
    entropy.fill_iv(std::span<std::uint8_t, 16>(header.data() + kIvOffset, 16));
    return header;
}

}  // namespace

struct FernetChainEncryptor::State {
    explicit State(const FernetCipher& cipher)
        : header(make_header(cipher.entropy_)),
          aes(new_aes(cipher.encryption_key_, header.data() + kIvOffset, true)) {}

    // Must stay declared before `aes`, whose initializer reads the IV from it.
    Header header;
    ossl::CipherCtx aes;
};

FernetChainEncryptor::FernetChainEncryptor(const FernetCipher& cipher)
    : state_(std::make_unique<State>(cipher)) {}

FernetChainEncryptor::~FernetChainEncryptor() = default;

const FernetChainEncryptor::Header& FernetChainEncryptor::header() const { return state_->header; }

// The cipher keeps an incomplete block until more data comes, so output can lag behind input: 20
// bytes give 16, and 12 more give another 16. Hence `out` advances by `written`, not by `offset`.
std::size_t FernetChainEncryptor::update(std::span<const std::uint8_t> data, std::uint8_t* out) {
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < data.size(); offset += kSlice) {
        const std::size_t size = std::min(kSlice, data.size() - offset);
        written += static_cast<std::size_t>(
            cipher_update(state_->aes.get(), out + written, data.data() + offset, size));
    }
    return written;
}

// OpenSSL's default padding makes this a full block even when the data was empty or ended on a
// block boundary.
std::size_t FernetChainEncryptor::finish(std::uint8_t* out) {
    int written = 0;
    ossl::check(EVP_CipherFinal_ex(state_->aes.get(), out, &written), "AES-128-CBC failed");
    return static_cast<std::size_t>(written);
}

struct FernetSealer::State {
    State(const FernetCipher& cipher, const FernetChainEncryptor::Header& first_bytes)
        : header(first_bytes), mac(new_hmac(cipher.signing_key_)), encoder(nullptr, true) {}

    // The flag is set before the nested call, which would otherwise recurse without end. The
    // encoder has no output place until redirect() has been called.
    void seal(const std::uint8_t* data, std::size_t size) {
        if (!header_done) {
            header_done = true;
            seal(header.data(), header.size());
        }
        mac_update(mac.get(), data, size);
        encoder.update(data, size);
    }

    Header header;
    ossl::MacCtx mac;
    base64::StreamEncoder encoder;
    bool header_done = false;
};

FernetSealer::FernetSealer(const FernetCipher& cipher, const FernetChainEncryptor::Header& header)
    : state_(std::make_unique<State>(cipher, header)) {}

FernetSealer::~FernetSealer() = default;

std::size_t FernetSealer::max_update_size(std::size_t size) {
    // The header and two bytes held back by base64.
    return base64::encoded_size(size + FernetCipher::kHeaderSize + 2);
}

// The count varies with what base64 holds back: a first 16 bytes make 41 with the header, of which
// 39 become 52 characters and 2 wait for the next call.
std::size_t FernetSealer::update(std::span<const std::uint8_t> ciphertext, char* out) {
    State& s = *state_;
    s.encoder.redirect(out);
    s.seal(ciphertext.data(), ciphertext.size());
    return static_cast<std::size_t>(s.encoder.position() - out);
}

std::size_t FernetSealer::finish(char* out) {
    // Points the encoder at `out` and, if no ciphertext came before, puts the header through
    // first.
    update({}, out);
    State& s = *state_;
    const auto tag = mac_final(s.mac.get());
    // The tag is encoded but not MACed. After the 41 bytes above, 2 + 32 bytes give 48 characters,
    // 100 in all.
    s.encoder.update(tag.data(), tag.size());
    s.encoder.finish();
    return static_cast<std::size_t>(s.encoder.position() - out);
}

}  // namespace core
