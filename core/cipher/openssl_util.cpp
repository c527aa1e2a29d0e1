#include "openssl_util.h"

#include <openssl/err.h>

#include <stdexcept>

namespace core::ossl {

void throw_last_error(const std::string& what) {
    std::string text = what;
    // Drain the whole queue so a later, unrelated call does not report this failure.
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    throw std::runtime_error(text);
}

}  // namespace core::ossl
