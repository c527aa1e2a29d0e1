// Test driver for the interoperability check with another Fernet
// implementation: reads stdin whole, writes the result to stdout.
//
//   fernet_cli derive  PASSWORD   key text of PASSWORD
//   fernet_cli encrypt PASSWORD   token of stdin
//   fernet_cli decrypt PASSWORD   data of the token on stdin; exit 3 if it is bad
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/fernet.h"
#include "core/key.h"

namespace {

constexpr int kUsage = 2;
constexpr int kBadToken = 3;

std::string read_stdin() {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

void write_stdout(const void* data, std::size_t size) {
    std::cout.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: fernet_cli derive|encrypt|decrypt PASSWORD\n";
        return kUsage;
    }
    const std::string_view command = argv[1];
    const core::SecretBytes key = core::derive_key(argv[2]);
    std::ios::sync_with_stdio(false);
    try {
        if (command == "derive") {
            write_stdout(key.data(), key.size());
        } else if (command == "encrypt") {
            const std::string data = read_stdin();
            const core::FernetCipher cipher(key.view());
            const std::string token =
                cipher.encrypt({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
            write_stdout(token.data(), token.size());
        } else if (command == "decrypt") {
            const core::FernetCipher cipher(key.view());
            const std::vector<std::uint8_t> data = cipher.decrypt(read_stdin());
            write_stdout(data.data(), data.size());
        } else {
            std::cerr << "unknown command " << command << '\n';
            return kUsage;
        }
    } catch (const core::BadTokenError& e) {
        std::cerr << e.what() << '\n';
        return kBadToken;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
