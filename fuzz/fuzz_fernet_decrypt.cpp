// Fuzzes FernetCipher::decrypt with arbitrary token text under a fixed key.
//
// Properties: a rejected token raises BadTokenError and nothing else (any
// other exception escapes and libFuzzer reports it); an accepted token is
// exactly what our encoder makes from the decrypted data with the token's own
// time and IV, and a fresh encryption of that data decrypts to it again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cipher/base64.h"
#include "core/cipher/fernet.h"
#include "fuzz_check.h"

namespace {

using core::FernetCipher;

const FernetCipher& cipher() {
    static const FernetCipher instance(fuzzing::kVectorKey);
    return instance;
}

// A cipher whose next token carries the given header's time and IV.
FernetCipher replaying(const std::vector<std::uint8_t>& raw) {
    std::uint64_t time = 0;
    for (int i = 1; i <= 8; ++i) time = time << 8 | raw[static_cast<std::size_t>(i)];
    std::vector<std::uint8_t> iv(raw.begin() + 9, raw.begin() + 25);
    return FernetCipher(fuzzing::kVectorKey, {[time] { return time; },
                                              [iv](std::span<std::uint8_t, 16> out) {
                                                  std::copy(iv.begin(), iv.end(), out.begin());
                                              }});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view token(reinterpret_cast<const char*>(data), size);
    std::vector<std::uint8_t> plain;
    try {
        plain = cipher().decrypt(token);
    } catch (const core::BadTokenError&) {
        return 0;
    }

    // Whatever decrypt accepts must decode as base64 and hold the fixed fields.
    std::vector<std::uint8_t> raw;
    try {
        raw = core::base64::decode_url(token);
    } catch (const core::base64::DecodeError&) {
        FUZZ_CHECK(!"decrypt accepted text that the base64 decoder rejects");
    }
    FUZZ_CHECK(raw.size() >=
               FernetCipher::kHeaderSize + FernetCipher::kBlockSize + FernetCipher::kMacSize);
    FUZZ_CHECK(raw[0] == 0x80);

    // Same data, time and IV give the same bytes: no field was tolerated loosely.
    const std::string again = replaying(raw).encrypt(plain);
    FUZZ_CHECK(core::base64::decode_url(again) == raw);

    const std::string fresh = cipher().encrypt(plain);
    FUZZ_CHECK(fresh.size() == FernetCipher::token_size(plain.size()));
    FUZZ_CHECK(cipher().decrypt(fresh) == plain);
    return 0;
}
