#pragma once

namespace core {

// Whether `c` continues a UTF-8 character rather than starting one: names are
// cut by characters, never inside one.
constexpr bool is_utf8_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace core
