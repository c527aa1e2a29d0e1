/*
 * Names a temporary file after its output, cut to fit, plus a random part such as random_hex()
 * makes.
 */
#include "temp_name.h"

#include <openssl/rand.h>

#include "core/base/utf8.h"
#include "file_system.h"

namespace core {

namespace {

constexpr std::string_view kSuffix = ".part";

}  // namespace

std::string temp_name(std::string_view output_name, std::string_view random_part,
                      std::size_t name_limit) {
    // Two dots, random part and suffix: 12 digits make 19 bytes, so a limit of 255 leaves 236.
    const std::size_t fixed = 1 + 1 + random_part.size() + kSuffix.size();
    std::size_t keep = name_limit > fixed ? name_limit - fixed : 0;
    // output_name[keep] is the first byte dropped: while it continues a character, the cut moves
    // back to that character's start.
    if (keep < output_name.size()) {
        while (keep > 0 && is_utf8_continuation_byte(output_name[keep])) --keep;
    } else {
        keep = output_name.size();
    }
    std::string name = ".";
    name.append(output_name.substr(0, keep)).append(".").append(random_part).append(kSuffix);
    return name;
}

std::string random_hex(const std::string& output_path) {
    unsigned char bytes[6];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw FileError(
            failure_text("create", output_path, "no random bytes for a temporary name"));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        // High half first: 0x3f gives "3f".
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

}  // namespace core
