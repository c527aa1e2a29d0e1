/*
 * Overwrites the bytes with OPENSSL_cleanse before their buffer is given up, on destruction and on
 * move assignment, and leaves a moved-from object empty.
 */
#include "secret.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace core {

SecretBytes::SecretBytes(std::size_t size) : bytes_(size) {}

SecretBytes::SecretBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // Wiped first, because the vector's move assignment releases the old buffer without
        // clearing it.
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

}  // namespace core
