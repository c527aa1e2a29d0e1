// Writes the seed corpus of the fuzzers:
//   write_seeds VECTORS_DIR OUT_DIR   ->  OUT_DIR/{fernet,signed,base64}/*
// Seeds are the tokens of the published Fernet vectors and tokens our own
// encoder makes under the vectors' key for data sizes around block and
// base64-group boundaries; the signed fuzzer gets their bytes without HMAC.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/cipher/base64.h"
#include "core/cipher/fernet.h"
#include "fuzz_check.h"

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open leaves the stream failed and turns the write into a no-op, so this one check
    // covers both.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> vector_tokens(const fs::path& dir) {
    std::vector<std::string> tokens;
    for (const char* name : {"generate.json", "verify.json", "invalid.json"}) {
        std::ifstream in(dir / name);
        if (!in) throw std::runtime_error("cannot read " + (dir / name).string());
        // Each file must hold entries with a string "token"; parse(), at() and get() throw
        // otherwise, and main() turns that into exit code 1.
        for (const auto& entry : nlohmann::json::parse(in))
            tokens.push_back(entry.at("token").get<std::string>());
    }
    return tokens;
}

std::vector<std::string> our_tokens() {
    const core::FernetCipher cipher(fuzzing::kVectorKey);
    std::vector<std::string> tokens;
    // 15 bytes pad to one 16-byte block and 16 to two, so the tokens hold 25 + 16 + 32 = 73 and 25
    // + 32 + 32 = 89 bytes, ending in "==" and "=". 32 bytes give 105, which needs no "=".
    for (const std::size_t size : {0, 1, 2, 15, 16, 17, 31, 32, 33, 100, 1000}) {
        std::vector<std::uint8_t> data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
        tokens.push_back(cipher.encrypt(data));
    }
    return tokens;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: write_seeds VECTORS_DIR OUT_DIR\n";
        return 2;
    }
    try {
        const fs::path out(argv[2]);
        // The folders must exist before write_file(), since std::ofstream creates none. Existing
        // ones are accepted, and seeds of the same name are overwritten.
        fs::create_directories(out / "fernet");
        fs::create_directories(out / "base64");
        fs::create_directories(out / "signed");
        std::vector<std::string> tokens = vector_tokens(argv[1]);
        const std::vector<std::string> ours = our_tokens();
        tokens.insert(tokens.end(), ours.begin(), ours.end());
        // A companion saved again by a text editor gains a line break.
        tokens.push_back(ours[3] + "\n");
        // ours[4] is the token of 16 bytes, 120 characters long, so the break leaves lines of 76
        // and 44.
        tokens.push_back(ours[4].substr(0, 76) + "\r\n" + ours[4].substr(76) + "\r\n");

        // Numbers both loops below, so the short texts do not overwrite token seeds in base64, and
        // ends as the total printed.
        int n = 0;
        for (const std::string& token : tokens) {
            const std::string name = "seed-" + std::to_string(n++);
            write_file(out / "fernet" / name, token);
            write_file(out / "base64" / name, token);
            try {
                const std::vector<std::uint8_t> raw = core::base64::decode_url(token);
                // Keeps the end iterator below from moving before begin(). A 73-byte token leaves
                // 41 bytes: the header and one block.
                if (raw.size() > core::FernetCipher::kMacSize)
                    write_file(out / "signed" / name,
                               std::string(raw.begin(), raw.end() - core::FernetCipher::kMacSize));
            } catch (const core::base64::DecodeError&) {  // the vector that is not base64
            }
        }
        // Edge cases of the decoder: "A" is an incomplete group, "AB==" sets unused low bits and
        // decodes to the same zero byte as "AA==", and "-_-_" uses the two characters special to
        // the URL-safe alphabet.
        const char* groups[] = {"",     "AA==", "AAA=",   "AAAA",     "A",
                                "AB==", "-_-_", "AA==\n", " A A = = "};
        for (const char* text : groups)
            write_file(out / "base64" / ("seed-" + std::to_string(n++)), text);
        std::cout << "wrote " << n << " seeds to " << out.string() << '\n';
    } catch (const std::exception& e) {
        std::cerr << "write_seeds: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
