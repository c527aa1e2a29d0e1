/*
 * Hashes the password, spells the first half of the digest as hex and encodes those characters as
 * base64, each step filling a fresh SecretBytes.
 */
#include "key.h"

#include <openssl/evp.h>

#include <array>

#include "base64.h"
#include "openssl_util.h"

namespace core {

namespace {

SecretBytes sha256(std::string_view bytes) {
    SecretBytes digest(32);
    unsigned int size = 0;
    ossl::check(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr),
                "SHA-256 failed");
    return digest;
}

}  // namespace

SecretBytes derive_key(std::string_view password_utf8) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    const SecretBytes digest = sha256(password_utf8);
    // The first 32 hex digits spell digest bytes 0..15.
    SecretBytes hex(32);
    for (std::size_t i = 0; i < 16; ++i) {
        // Digest byte 0xa7 becomes 'a' from its high four bits, then '7'.
        hex.data()[2 * i] = static_cast<unsigned char>(kHexDigits[digest.data()[i] >> 4]);
        hex.data()[2 * i + 1] = static_cast<unsigned char>(kHexDigits[digest.data()[i] & 0x0f]);
    }
    SecretBytes key_text(base64::encoded_size(hex.size()));
    // Hex digits never yield the base64 values 62 or 63, so the text contains no '+' or '/' and
    // the URL-safe decoding in FernetCipher accepts it.
    base64::encode_into({hex.data(), hex.size()}, reinterpret_cast<char*>(key_text.data()),
                        base64::Alphabet::Standard);
    return key_text;
}

}  // namespace core
