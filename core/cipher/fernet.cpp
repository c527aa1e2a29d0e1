#include "fernet.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base64.h"
#include "base64_stream.h"
#include "openssl_util.h"

namespace core {

namespace {

constexpr std::uint8_t kVersion = 0x80;
constexpr std::size_t kKeySize = 16;
constexpr std::size_t kIvOffset = 1 + 8;  // after the version and the time
// Work in slices small enough to stay in cache between the passes fused over them.
constexpr std::size_t kSlice = 64 * 1024;

using Header = std::array<std::uint8_t, FernetCipher::kHeaderSize>;

ossl::MacCtx new_hmac(const SecretBytes& key) {
    ossl::Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) ossl::throw_last_error("HMAC is not available");
    ossl::MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) ossl::throw_last_error("cannot create an HMAC context");
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    ossl::check(EVP_MAC_init(ctx.get(), key.data(), key.size(), params), "HMAC init failed");
    return ctx;
}

void mac_update(EVP_MAC_CTX* ctx, const std::uint8_t* data, std::size_t size) {
    ossl::check(EVP_MAC_update(ctx, data, size), "HMAC update failed");
}

std::array<std::uint8_t, FernetCipher::kMacSize> mac_final(EVP_MAC_CTX* ctx) {
    std::array<std::uint8_t, FernetCipher::kMacSize> tag{};
    std::size_t size = 0;
    ossl::check(EVP_MAC_final(ctx, tag.data(), &size, tag.size()), "HMAC final failed");
    return tag;
}

ossl::CipherCtx new_aes(const SecretBytes& key, const std::uint8_t* iv, bool encrypting) {
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) ossl::throw_last_error("cannot create a cipher context");
    ossl::check(EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv,
                                  encrypting ? 1 : 0),
                "AES-128-CBC init failed");
    return ctx;
}

// EVP lengths are int: feed at most kSlice bytes per call.
int cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in,
                  std::size_t size) {
    int written = 0;
    ossl::check(EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(size)),
                "AES-128-CBC failed");
    return written;
}

Header make_header(const TokenEntropy& entropy) {
    Header header{};
    header[0] = kVersion;
    const std::uint64_t now = entropy.now_seconds();
    for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<std::uint8_t>(now >> (56 - 8 * i));
    entropy.fill_iv(std::span<std::uint8_t, 16>(header.data() + kIvOffset, 16));
    return header;
}

SecretBytes decode_key(std::string_view key_text) {
    SecretBytes raw(base64::max_decoded_size(key_text.size()));
    std::size_t size = 0;
    try {
        size = base64::decode_url_into(key_text, raw.data());
    } catch (const base64::DecodeError&) {
        throw std::invalid_argument("Fernet key is not URL-safe base64");
    }
    if (size != 2 * kKeySize) throw std::invalid_argument("Fernet key must be 32 bytes");
    return raw;
}

SecretBytes key_half(const SecretBytes& raw, std::size_t offset) {
    SecretBytes half(kKeySize);
    std::memcpy(half.data(), raw.data() + offset, kKeySize);
    return half;
}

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

TokenEntropy TokenEntropy::system() {
    return {
        [] {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            return static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(now).count());
        },
        [](std::span<std::uint8_t, 16> iv) {
            ossl::check(RAND_bytes(iv.data(), static_cast<int>(iv.size())),
                        "no random bytes available");
        },
    };
}

FernetCipher::FernetCipher(std::string_view key_text, TokenEntropy entropy)
    : entropy_(std::move(entropy)) {
    const SecretBytes raw = decode_key(key_text);
    signing_key_ = key_half(raw, 0);
    encryption_key_ = key_half(raw, kKeySize);
}

std::size_t FernetCipher::token_size(std::size_t data_size) {
    const std::size_t padded = (data_size / kBlockSize + 1) * kBlockSize;
    return base64::encoded_size(kHeaderSize + padded + kMacSize);
}

std::string FernetCipher::encrypt(std::span<const std::uint8_t> data) const {
    std::string token(token_size(data.size()), '\0');
    encrypt_into(data, token);
    return token;
}

std::size_t FernetCipher::decrypt_buffer_size(std::size_t token_size) {
    return base64::max_decoded_size(token_size);
}

std::vector<std::uint8_t> FernetCipher::decrypt(std::string_view token) const {
    std::vector<std::uint8_t> data(decrypt_buffer_size(token.size()));
    data.resize(decrypt_into(token, data));
    return data;
}

std::size_t FernetCipher::decrypt_into(std::string_view token, std::span<std::uint8_t> out) const {
    if (out.size() < decrypt_buffer_size(token.size()))
        throw std::invalid_argument("decryption buffer is too small");
    // The same two halves as the file jobs, one after the other: `out` holds
    // only ciphertext until the whole HMAC has verified.
    FernetOpener opener(*this);
    try {
        const std::size_t size = opener.update(token, out.data());
        const FernetOpener::Block last = opener.finish();
        FernetChainDecryptor chain(*this, opener.iv());
        chain.update({out.data(), size}, out.data());
        return size + chain.finish(last, out.data() + size);
    } catch (const BadTokenError&) {
        // Bad padding shows only at the end: what was decrypted before goes.
        OPENSSL_cleanse(out.data(), out.size());
        throw;
    }
}

void FernetCipher::encrypt_into(std::span<const std::uint8_t> data, std::span<char> token) const {
    if (token.size() != token_size(data.size()))
        throw std::invalid_argument("token buffer has the wrong size");
    FernetChainEncryptor chain(*this);
    FernetSealer sealer(*this, chain.header());
    // In pieces, so that the room each update needs fits in what is left.
    constexpr std::size_t kPiece = 1 << 20;
    std::vector<std::uint8_t> ciphertext(kPiece + kBlockSize);
    std::vector<char> chars(FernetSealer::max_update_size(ciphertext.size()));
    std::size_t size = 0;
    const auto seal = [&](std::size_t ciphertext_size) {
        const std::size_t made = sealer.update({ciphertext.data(), ciphertext_size}, chars.data());
        std::memcpy(token.data() + size, chars.data(), made);
        size += made;
    };
    for (std::size_t offset = 0; offset < data.size(); offset += kPiece)
        seal(chain.update(data.subspan(offset, std::min(kPiece, data.size() - offset)),
                          ciphertext.data()));
    seal(chain.finish(ciphertext.data()));
    char tail[FernetSealer::kMaxFinishSize];
    const std::size_t made = sealer.finish(tail);
    std::memcpy(token.data() + size, tail, made);
}

// ---- Encryption in two halves ----

struct FernetChainEncryptor::State {
    explicit State(const FernetCipher& cipher)
        : header(make_header(cipher.entropy_)),
          aes(new_aes(cipher.encryption_key_, header.data() + kIvOffset, true)) {}

    Header header;
    ossl::CipherCtx aes;
};

FernetChainEncryptor::FernetChainEncryptor(const FernetCipher& cipher)
    : state_(std::make_unique<State>(cipher)) {}

FernetChainEncryptor::~FernetChainEncryptor() = default;

const FernetChainEncryptor::Header& FernetChainEncryptor::header() const { return state_->header; }

std::size_t FernetChainEncryptor::update(std::span<const std::uint8_t> data, std::uint8_t* out) {
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < data.size(); offset += kSlice) {
        const std::size_t size = std::min(kSlice, data.size() - offset);
        written += static_cast<std::size_t>(
            cipher_update(state_->aes.get(), out + written, data.data() + offset, size));
    }
    return written;
}

std::size_t FernetChainEncryptor::finish(std::uint8_t* out) {
    int written = 0;
    ossl::check(EVP_CipherFinal_ex(state_->aes.get(), out, &written), "AES-128-CBC failed");
    return static_cast<std::size_t>(written);
}

struct FernetSealer::State {
    State(const FernetCipher& cipher, const FernetChainEncryptor::Header& first_bytes)
        : header(first_bytes), mac(new_hmac(cipher.signing_key_)), encoder(nullptr, true) {}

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

std::size_t FernetSealer::update(std::span<const std::uint8_t> ciphertext, char* out) {
    State& s = *state_;
    s.encoder.redirect(out);
    s.seal(ciphertext.data(), ciphertext.size());
    return static_cast<std::size_t>(s.encoder.position() - out);
}

std::size_t FernetSealer::finish(char* out) {
    update({}, out);
    State& s = *state_;
    const auto tag = mac_final(s.mac.get());
    s.encoder.update(tag.data(), tag.size());
    s.encoder.finish();
    return static_cast<std::size_t>(s.encoder.position() - out);
}

// ---- Decryption in two halves ----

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
