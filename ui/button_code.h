#pragma once

namespace ui {

// The one-letter code of a button and of its job: 'e' names encryption, and
// any other code is taken as decryption.
using ButtonCode = char;
inline constexpr ButtonCode encrypt_code = 'e';
inline constexpr ButtonCode decrypt_code = 'd';

enum class JobKind { Encryption, Decryption };

constexpr JobKind job_kind_of(ButtonCode button) {
    return button == encrypt_code ? JobKind::Encryption : JobKind::Decryption;
}

}  // namespace ui
