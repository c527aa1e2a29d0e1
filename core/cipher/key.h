#pragma once

#include <string_view>

#include "core/base/secret.h"

namespace core {

// Key text for FernetCipher: standard base64 of the first 32 lowercase hex
// digits of SHA-256(password as UTF-8). Every companion ever written depends
// on this derivation, so it must never change.
SecretBytes derive_key(std::string_view password_utf8);

}  // namespace core
