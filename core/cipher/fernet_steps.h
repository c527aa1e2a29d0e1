#pragma once

// The token's layout and the OpenSSL steps (HMAC-SHA256, AES-128-CBC) that the one-shot
// cipher and its two halves share. Internal to the cipher.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/base/secret.h"
#include "fernet.h"
#include "openssl_util.h"

namespace core::fernet_steps {

constexpr std::uint8_t kVersion = 0x80;
constexpr std::size_t kIvOffset = 1 + 8;  // after the version and the time
// Work in slices small enough to stay in cache between the passes fused over them.
constexpr std::size_t kSlice = 64 * 1024;

using Header = std::array<std::uint8_t, FernetCipher::kHeaderSize>;

ossl::MacCtx new_hmac(const SecretBytes& key);
void mac_update(EVP_MAC_CTX* ctx, const std::uint8_t* data, std::size_t size);
std::array<std::uint8_t, FernetCipher::kMacSize> mac_final(EVP_MAC_CTX* ctx);

ossl::CipherCtx new_aes(const SecretBytes& key, const std::uint8_t* iv, bool encrypting);
// EVP lengths are int: feed at most kSlice bytes per call.
int cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t size);

}  // namespace core::fernet_steps
