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
#include <utility>
#include <vector>

#include "core/cipher/fernet.h"
#include "core/cipher/key.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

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

#ifdef _WIN32
// Windows hands main() its arguments in the local code page, which cannot hold every password;
// the wide command line can. Standard streams translate line ends unless switched to binary.
std::vector<std::string> utf8_arguments(int, char**) {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; wide != nullptr && i < count; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
        text.pop_back();  // the terminating NUL
        arguments.push_back(std::move(text));
    }
    LocalFree(wide);
    return arguments;
}
#else
std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }
#endif

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = utf8_arguments(argc, argv);
    if (arguments.size() != 3) {
        std::cerr << "usage: fernet_cli derive|encrypt|decrypt PASSWORD\n";
        return kUsage;
    }
    const std::string_view command = arguments[1];
    const core::SecretBytes key = core::derive_key(arguments[2]);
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
