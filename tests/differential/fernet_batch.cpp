// Batch driver for the differential test: one process answers many tokens,
// so thousands of cases take a second rather than thousands of process starts.
//
//   fernet_batch KEY_TEXT
//   stdin:  records "<op> <length>\n<length bytes>", op D (decrypt) or E (encrypt)
//   stdout: per record "OK <length>\n<bytes>", "BAD 0\n" for BadTokenError, or
//           "ERR <length>\n<text>" for any other exception, which is a fault
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/cipher/fernet.h"

namespace {

void answer(const char* status, const void* data, std::size_t size) {
    std::cout << status << ' ' << size << '\n';
    std::cout.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fernet_batch KEY_TEXT < records\n";
        return 2;
    }
    std::ios::sync_with_stdio(false);
    const core::FernetCipher cipher(argv[1]);
    char op = 0;
    std::size_t size = 0;
    while (std::cin >> op >> size && std::cin.get() == '\n') {
        std::string input(size, '\0');
        if (!std::cin.read(input.data(), static_cast<std::streamsize>(size))) {
            std::cerr << "fernet_batch: truncated record\n";
            return 2;
        }
        try {
            if (op == 'D') {
                const std::vector<std::uint8_t> data = cipher.decrypt(input);
                answer("OK", data.data(), data.size());
            } else if (op == 'E') {
                const std::string token = cipher.encrypt(
                    {reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
                answer("OK", token.data(), token.size());
            } else {
                std::cerr << "fernet_batch: unknown op " << op << '\n';
                return 2;
            }
        } catch (const core::BadTokenError&) {
            answer("BAD", nullptr, 0);
        } catch (const std::exception& e) {
            const std::string text = e.what();
            answer("ERR", text.data(), text.size());
        }
    }
    std::cout.flush();
    return std::cin.eof() ? 0 : 2;
}
