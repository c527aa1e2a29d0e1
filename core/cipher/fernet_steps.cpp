/*
 * Wraps the OpenSSL calls for HMAC-SHA256 and AES-128-CBC, with the result of each step checked. A
 * context comes back keyed and ready, is fed through the matching update function, and carries the
 * running state between calls, so input order matters.
 */
#include "fernet_steps.h"

#include <openssl/core_names.h>

namespace core::fernet_steps {

ossl::MacCtx new_hmac(const SecretBytes& key) {
    // The context takes its own reference to the algorithm, so `mac` can go when this returns.
    ossl::Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) ossl::throw_last_error("HMAC is not available");
    ossl::MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) ossl::throw_last_error("cannot create an HMAC context");
    // A writable array, because the parameter constructor takes a non-const pointer; length 0
    // makes it use strlen.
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

// Padding stays on, as OpenSSL has it by default: the encryptor relies on that, while the
// decryptor turns it off and checks the padding itself.
ossl::CipherCtx new_aes(const SecretBytes& key, const std::uint8_t* iv, bool encrypting) {
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) ossl::throw_last_error("cannot create a cipher context");
    ossl::check(EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv,
                                  encrypting ? 1 : 0),
                "AES-128-CBC init failed");
    return ctx;
}

// Returns the bytes written, which can differ from `size` because the context buffers incomplete
// blocks.
int cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in,
                  std::size_t size) {
    int written = 0;
    ossl::check(EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(size)),
                "AES-128-CBC failed");
    return written;
}

}  // namespace core::fernet_steps
