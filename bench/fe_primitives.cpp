// Measures, on one thread, the speed of each primitive a Fernet job is made of,
// in seconds per GiB of file data, on cache-sized slices as the jobs feed them:
// AES-128-CBC encryption (serial by construction) and decryption, HMAC-SHA256
// over the token, our base64 encoding and decoding. The sum per job, split over
// two cores, is the estimated limit of the format that docs/performance.md
// sets beside the measured jobs.
//
//   fe_primitives [--mib N] [--slice-kib N]
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/cipher/base64.h"

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "fe_primitives: %s\n", what);
    std::exit(2);
}

// Best of three passes over `data` bytes, in seconds per GiB of data.
double seconds_per_gib(std::size_t data, const std::function<void()>& pass) {
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        pass();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, seconds);
    }
    return best * kGiB / static_cast<double>(data);
}

void aes_cbc(std::vector<unsigned char>& buffer, std::size_t slice, bool encrypting) {
    static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const unsigned char iv[16] = {};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr ||
        EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, key, iv, encrypting ? 1 : 0) != 1)
        die("cannot set up AES-128-CBC");
    EVP_CIPHER_CTX_set_padding(context, 0);
    for (std::size_t at = 0; at < buffer.size(); at += slice) {
        int written = 0;
        if (EVP_CipherUpdate(context, buffer.data() + at, &written, buffer.data() + at,
                             static_cast<int>(slice)) != 1)
            die("AES-128-CBC failed");
    }
    EVP_CIPHER_CTX_free(context);
}

void hmac_sha256(const std::vector<unsigned char>& buffer, std::size_t slice) {
    static const unsigned char key[16] = {};
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* context = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    if (context == nullptr || EVP_MAC_init(context, key, sizeof key, params) != 1)
        die("cannot set up HMAC-SHA256");
    for (std::size_t at = 0; at < buffer.size(); at += slice)
        if (EVP_MAC_update(context, buffer.data() + at, slice) != 1) die("HMAC-SHA256 failed");
    unsigned char out[32];
    std::size_t out_size = 0;
    if (EVP_MAC_final(context, out, &out_size, sizeof out) != 1) die("HMAC-SHA256 failed");
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
}

std::size_t option(int argc, char** argv, const char* name, std::size_t fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::strtoull(argv[i + 1], nullptr, 10);
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    // Slices a multiple of 48 bytes, so that each one encodes to whole base64 groups.
    const std::size_t slice = option(argc, argv, "--slice-kib", 48) * 1024;
    const std::size_t data = option(argc, argv, "--mib", 256) * 1024 * 1024 / slice * slice;
    if (slice == 0 || data == 0) die("--mib and --slice-kib must be positive");
    std::vector<unsigned char> buffer(data);
    if (RAND_bytes(buffer.data(), static_cast<int>(data)) != 1) die("no random bytes");
    const std::size_t text_slice = core::base64::encoded_size(slice);
    std::string text(data / slice * text_slice, '\0');
    std::vector<unsigned char> decoded(data);

    const double encrypt = seconds_per_gib(data, [&] { aes_cbc(buffer, slice, true); });
    const double decrypt = seconds_per_gib(data, [&] { aes_cbc(buffer, slice, false); });
    // The HMAC runs over the ciphertext, about the data's size.
    const double mac = seconds_per_gib(data, [&] { hmac_sha256(buffer, slice); });
    const double encode = seconds_per_gib(data, [&] {
        for (std::size_t at = 0, out = 0; at < data; at += slice, out += text_slice)
            core::base64::encode_into({buffer.data() + at, slice}, text.data() + out,
                                      core::base64::Alphabet::UrlSafe);
    });
    const double decode = seconds_per_gib(data, [&] {
        for (std::size_t at = 0, out = 0; at < text.size(); at += text_slice, out += slice)
            core::base64::decode_url_into({text.data() + at, text_slice}, decoded.data() + out);
    });
    if (std::memcmp(decoded.data(), buffer.data(), data) != 0) die("base64 did not round-trip");

    std::printf(
        "primitives, one thread, %zu KiB slices, best of 3 over %zu MiB, s per GiB of data:\n",
        slice / 1024, data >> 20);
    std::printf(
        "aes_128_cbc_encrypt=%.3f aes_128_cbc_decrypt=%.3f hmac_sha256=%.3f "
        "base64_encode=%.3f base64_decode=%.3f\n",
        encrypt, decrypt, mac, encode, decode);
    return 0;
}
