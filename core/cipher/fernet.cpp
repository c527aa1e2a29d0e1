/*
 * Turns data into Fernet tokens and back in single calls, built on the two-stage classes that do
 * the AES and HMAC work. The constructor splits the decoded key text into the two halves those
 * stages read. Encryption feeds the CBC chain's ciphertext piece by piece to the sealer;
 * decryption opens the whole token first and starts the chain only once the HMAC has matched. The
 * string and vector versions size a buffer and call the ones that work on the caller's memory.
 */
#include "fernet.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base64.h"
#include "fernet_decryption.h"
#include "fernet_encryption.h"
#include "openssl_util.h"

namespace core {

namespace {

// Each half of the key: for the HMAC, then for AES.
constexpr std::size_t kKeySize = 16;

// The result is longer than the key: 44 characters reserve 44 / 4 * 3 + 2 = 35 bytes, of which
// only the first 32 are key. Read it by kKeySize, not by its size().
SecretBytes decode_key(std::string_view key_text) {
    SecretBytes raw(base64::max_decoded_size(key_text.size()));
    std::size_t size = 0;
    try {
        size = base64::decode_url_into(key_text, raw.data());
    } catch (const base64::DecodeError&) {
        // DecodeError is a runtime_error, so it is turned into the invalid_argument that the
        // constructor promises.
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
    // Swapping the halves would still round-trip here, but tokens could no longer be exchanged
    // with other Fernet implementations.
    signing_key_ = key_half(raw, 0);
    encryption_key_ = key_half(raw, kKeySize);
}

// Padding adds 1 to 16 bytes, so data that fills its last block gets another one. 5 bytes: 16
// padded, 25 + 16 + 32 = 73, 100 characters. 16 bytes: 32 padded, 89, 120 characters.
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
        // Whole blocks only, without the last: a 100-character token decodes to 73 bytes, and
        // after the 25 of the header and the 48 held back, size is 0 and all the data is in
        // `last`.
        const std::size_t size = opener.update(token, out.data());
        const FernetOpener::Block last = opener.finish();
        // The IV is there only once the header has been read, which finish() has made sure of.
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
    // Empty data skips the loop, so this padding block is then the first thing sealed and brings
    // the header with it.
    seal(chain.finish(ciphertext.data()));
    char tail[FernetSealer::kMaxFinishSize];
    const std::size_t made = sealer.finish(tail);
    std::memcpy(token.data() + size, tail, made);
}

}  // namespace core
