/*
 * Encrypts and decrypts Fernet tokens: a version byte, time, IV, AES-128-CBC ciphertext and
 * HMAC-SHA256, wrapped in base64. Encryption makes one pass, in which each slice is copied,
 * encrypted, MACed and encoded before the next is touched. Decryption makes two: the first decodes
 * the token into the caller's buffer through TokenReader, which MACs it on the way, and the second
 * decrypts that buffer in place once the tag has matched. SliceIo lets the caller supply the
 * copying and follow progress, and TokenEntropy supplies the time and the IV.
 */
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
    // The context takes its own reference to the algorithm, so `mac` may be released when this
    // function returns.
    ossl::MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) ossl::throw_last_error("cannot create an HMAC context");
    // A mutable array because the parameter constructor takes a non-const pointer; the length 0
    // passed with it means "measure the string".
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

// OpenSSL gets no lengths here: it reads 16 bytes from `key` and 16 from `iv`, so both must hold
// that many.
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
    // Big-endian: i = 0 shifts by 56 and i = 7 by 0, so the time 0x01020304 is stored as 00 00 00
    // 00 01 02 03 04.
    for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<std::uint8_t>(now >> (56 - 8 * i));
    entropy.fill_iv(std::span<std::uint8_t, 16>(header.data() + kIvOffset, 16));
    return header;
}

// Turns bad base64 and a wrong length alike into std::invalid_argument, so key_half can later copy
// 16 bytes from offset 0 or 16 without a check of its own.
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
    // `block_end` points one past the last byte, and that last byte states the padding length. A
    // block ending in 03 03 03 gives 3; one ending in 02 03 03 gives 0, because the third byte
    // from the end differs.
    const std::size_t pad = block_end[-1];
    if (pad == 0 || pad > FernetCipher::kBlockSize) return 0;
    for (std::size_t i = 1; i <= pad; ++i) {
        if (block_end[-static_cast<std::ptrdiff_t>(i)] != pad) return 0;
    }
    return pad;
}

// Splits a decoded token into its header and the rest (ciphertext and HMAC),
// and MACs everything but the last 32 bytes while it is still in cache.
class TokenReader {
  public:
    // Both pointers are borrowed. `body` needs room for every decoded byte after the header, since
    // take() appends without a bounds check.
    TokenReader(EVP_MAC_CTX* mac, std::uint8_t* body) : mac_(mac), body_(body) {}

    // Accepts pieces of any size. With 20 header bytes already held, a piece of 12 gives 5 to the
    // 25-byte header and 7 to the body.
    void take(const std::uint8_t* bytes, std::size_t size) {
        const std::size_t to_header = std::min(size, header_.size() - header_size_);
        std::memcpy(header_.data() + header_size_, bytes, to_header);
        header_size_ += to_header;
        std::memcpy(body_ + body_size_, bytes + to_header, size - to_header);
        body_size_ += size - to_header;
        // Until the token ends, the latest 32 bytes may be the tag, so they are held back. A body
        // of 100 bytes is MACed up to 68; when it grows to 150, bytes 68 to 117 follow.
        if (body_size_ > FernetCipher::kMacSize) mac_up_to(body_size_ - FernetCipher::kMacSize);
    }

    // Must hold before ciphertext_size() or tag() is used: with fewer than 32 body bytes their
    // subtraction would wrap around. It also guarantees at least one cipher block for the padding
    // check.
    bool complete() const {
        return header_size_ == header_.size() && header_[0] == kVersion &&
               body_size_ >= FernetCipher::kBlockSize + FernetCipher::kMacSize;
    }
    const Header& header() const { return header_; }
    std::size_t ciphertext_size() const { return body_size_ - FernetCipher::kMacSize; }
    const std::uint8_t* tag() const { return body_ + ciphertext_size(); }

  private:
    void mac_up_to(std::size_t end) {
        // The body only receives bytes once the header is full, so the header is complete here and
        // enters the MAC first, as it does in encrypt_into.
        if (!header_maced_) {
            mac_update(mac_, header_.data(), header_.size());
            header_maced_ = true;
        }
        mac_update(mac_, body_ + maced_, end - maced_);
        maced_ = end;
    }

    EVP_MAC_CTX* mac_;
    std::uint8_t* body_;
    Header header_{};
    std::size_t header_size_ = 0;
    std::size_t body_size_ = 0;
    // Body bytes already fed to the MAC; it never exceeds body_size_ - 32.
    std::size_t maced_ = 0;
    bool header_maced_ = false;
};

}  // namespace

void SliceIo::copy_in(void* to, const void* from, std::size_t size) { std::memcpy(to, from, size); }

void SliceIo::progress(std::size_t, std::size_t) {}

SliceIo& SliceIo::plain() {
    static SliceIo instance;
    return instance;
}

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
    // The first 16 key bytes sign and the last 16 encrypt; swapping them would make existing
    // tokens unreadable.
    const SecretBytes raw = decode_key(key_text);
    signing_key_ = key_half(raw, 0);
    encryption_key_ = key_half(raw, kKeySize);
}

std::size_t FernetCipher::token_size(std::size_t data_size) {
    // Padding adds 1 to 16 bytes, so a full block is added to data that already ends on a
    // boundary: 15 bytes become 16, and 16 become 32.
    const std::size_t padded = (data_size / kBlockSize + 1) * kBlockSize;
    return base64::encoded_size(kHeaderSize + padded + kMacSize);
}

std::string FernetCipher::encrypt(std::span<const std::uint8_t> data) const {
    std::string token(token_size(data.size()), '\0');
    encrypt_into(data, token);
    return token;
}

void FernetCipher::encrypt_into(std::span<const std::uint8_t> data, std::span<char> token,
                                SliceIo& io) const {
    // The encoder writes through a bare pointer, so this check is what keeps it within the
    // caller's buffer.
    if (token.size() != token_size(data.size()))
        throw std::invalid_argument("token buffer has the wrong size");
    const Header header = make_header(entropy_);
    const ossl::CipherCtx aes = new_aes(encryption_key_, header.data() + kIvOffset, true);
    const ossl::MacCtx mac = new_hmac(signing_key_);
    base64::StreamEncoder encoder(token.data(), true);
    mac_update(mac.get(), header.data(), header.size());
    encoder.update(header.data(), header.size());

    // Each slice is copied in once and then encrypted in place, so AES, HMAC
    // and base64 all read it from cache.
    std::vector<std::uint8_t> slice(kSlice + kBlockSize);
    for (std::size_t offset = 0; offset < data.size(); offset += kSlice) {
        const std::size_t size = std::min(kSlice, data.size() - offset);
        io.copy_in(slice.data(), data.data() + offset, size);
        // The cipher emits whole blocks and keeps the remainder: a last slice of 20 bytes writes
        // 16 and leaves 4 in the context. Only `written` bytes are ciphertext, so the MAC and the
        // encoder must use that count, not `size`.
        const int written = cipher_update(aes.get(), slice.data(), slice.data(), size);
        mac_update(mac.get(), slice.data(), static_cast<std::size_t>(written));
        encoder.update(slice.data(), static_cast<std::size_t>(written));
        io.progress(offset + size, static_cast<std::size_t>(encoder.position() - token.data()));
    }
    int written = 0;
    // Emits the last, padded block. Empty data skips the loop and still yields one block made up
    // of padding alone.
    ossl::check(EVP_CipherFinal_ex(aes.get(), slice.data(), &written), "AES-128-CBC failed");
    mac_update(mac.get(), slice.data(), static_cast<std::size_t>(written));
    encoder.update(slice.data(), static_cast<std::size_t>(written));
    // After a partial last block, the tail of the slice still holds plaintext that encryption did
    // not overwrite.
    OPENSSL_cleanse(slice.data(), slice.size());

    // The tag covers the raw header and ciphertext, not their base64 text, and is itself encoded
    // but not MACed.
    const auto tag = mac_final(mac.get());
    encoder.update(tag.data(), tag.size());
    encoder.finish();
    io.progress(data.size(), token.size());
}

std::size_t FernetCipher::decrypt_buffer_size(std::size_t token_size) {
    return base64::max_decoded_size(token_size);
}

std::vector<std::uint8_t> FernetCipher::decrypt(std::string_view token) const {
    // Sized for the decoded token, which is larger than the plaintext, then cut to the length that
    // decrypt_into returns.
    std::vector<std::uint8_t> data(decrypt_buffer_size(token.size()));
    data.resize(decrypt_into(token, data));
    return data;
}

std::size_t FernetCipher::decrypt_into(std::string_view token, std::span<std::uint8_t> out,
                                       SliceIo& io) const {
    if (out.size() < decrypt_buffer_size(token.size()))
        throw std::invalid_argument("decryption buffer is too small");
    const ossl::MacCtx mac = new_hmac(signing_key_);
    TokenReader reader(mac.get(), out.data());
    try {
        base64::StreamDecoder decoder;
        std::vector<char> text(kSlice);
        std::vector<std::uint8_t> slice(kSlice / 4 * 3 + 3);
        for (std::size_t offset = 0; offset < token.size(); offset += kSlice) {
            const std::size_t size = std::min(kSlice, token.size() - offset);
            io.copy_in(text.data(), token.data() + offset, size);
            reader.take(slice.data(), decoder.update(text.data(), size, slice.data()));
            io.progress(offset + size, 0);
        }
        decoder.finish();
    } catch (const base64::DecodeError&) {
        throw BadTokenError();
    }
    // Checked before the tag is located, because a short token has none to point at.
    if (!reader.complete()) throw BadTokenError();
    const auto expected = mac_final(mac.get());
    // Compares in constant time, and before any decryption, so a token with a wrong tag leaves no
    // plaintext in `out`.
    if (CRYPTO_memcmp(expected.data(), reader.tag(), kMacSize) != 0) throw BadTokenError();

    const std::size_t size = reader.ciphertext_size();
    if (size % kBlockSize != 0) throw BadTokenError();
    // Padding is checked by hand so the whole-block decryption can run in place.
    const ossl::CipherCtx aes = new_aes(encryption_key_, reader.header().data() + kIvOffset, false);
    // With padding on, OpenSSL would hold back the last block until a final call. Off, each update
    // writes as many bytes as it reads, since every length here is a multiple of 16, and no final
    // call is needed.
    EVP_CIPHER_CTX_set_padding(aes.get(), 0);
    for (std::size_t offset = 0; offset < size; offset += kSlice) {
        std::uint8_t* at = out.data() + offset;
        const std::size_t length = std::min(kSlice, size - offset);
        cipher_update(aes.get(), at, at, length);
        io.progress(token.size(), offset + length);
    }
    const std::size_t pad = padding_size(out.data() + size);
    if (pad == 0) {
        // The whole buffer is already decrypted at this point, so it is wiped before the token is
        // rejected.
        OPENSSL_cleanse(out.data(), size);
        throw BadTokenError();
    }
    // Five bytes of data were padded with 11 to a block of 16, so 5 is returned. What follows them
    // in `out` is padding and the tag, which the caller must ignore.
    return size - pad;
}

}  // namespace core
