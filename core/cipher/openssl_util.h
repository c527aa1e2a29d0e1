#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace core::ossl {

// One owning pointer type per OpenSSL handle, so no path leaks a context.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Mac = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using Cipher = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER_free>>;
using Md = std::unique_ptr<EVP_MD, Deleter<EVP_MD_free>>;

// Throws std::runtime_error carrying `what` and the drained OpenSSL error queue.
[[noreturn]] void throw_last_error(const std::string& what);

// Checks an OpenSSL return code (1 = success).
inline void check(int rc, const char* what) {
    if (rc != 1) throw_last_error(what);
}

}  // namespace core::ossl
