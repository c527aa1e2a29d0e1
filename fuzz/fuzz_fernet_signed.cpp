// Fuzzes what FernetCipher::decrypt does after the HMAC check, which random
// token text never reaches: the input is a token's bytes without its HMAC, the
// target signs them with the right key, and decrypt must then agree with an
// independent model built on OpenSSL's own CBC padding check.
//
// Model: accepted exactly when the version byte is 0x80, a whole number of
// (at least one) 16-byte blocks follows the 25-byte header, and OpenSSL's
// padded AES-128-CBC decryption of them succeeds; the data is its output.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cipher/base64.h"
#include "core/cipher/fernet.h"
#include "fuzz_check.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using core::FernetCipher;

const Bytes& key() {
    static const Bytes raw = core::base64::decode_url(fuzzing::kVectorKey);
    return raw;
}

const FernetCipher& cipher() {
    static const FernetCipher instance(fuzzing::kVectorKey);
    return instance;
}

Bytes sign(const Bytes& fields) {
    Bytes tag(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    FUZZ_CHECK(HMAC(EVP_sha256(), key().data(), 16, fields.data(), fields.size(), tag.data(),
                    &size) != nullptr);
    tag.resize(size);
    return tag;
}

std::optional<Bytes> model_decrypt(const Bytes& fields) {
    constexpr std::size_t header = FernetCipher::kHeaderSize;
    if (fields.size() < header + 16 || fields[0] != 0x80 || (fields.size() - header) % 16 != 0)
        return std::nullopt;
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                              &EVP_CIPHER_CTX_free);
    FUZZ_CHECK(ctx != nullptr);
    FUZZ_CHECK(EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key().data() + 16,
                                  fields.data() + 9) == 1);
    Bytes out(fields.size());
    int size = 0;
    int final_size = 0;
    FUZZ_CHECK(EVP_DecryptUpdate(ctx.get(), out.data(), &size, fields.data() + header,
                                 static_cast<int>(fields.size() - header)) == 1);
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + size, &final_size) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(size + final_size));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes fields(data, data + size);
    Bytes raw = fields;
    const Bytes tag = sign(fields);
    raw.insert(raw.end(), tag.begin(), tag.end());
    const std::string token = core::base64::encode(raw, core::base64::Alphabet::UrlSafe);

    std::optional<Bytes> ours;
    try {
        ours = cipher().decrypt(token);
    } catch (const core::BadTokenError&) {
    }
    FUZZ_CHECK(ours == model_decrypt(fields));
    return 0;
}
