#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// The name of the file an output is written into before it is complete:
// hidden, after its output, with a random part and the suffix that file
// managers and backup tools know as partial: ".plan.txt.enc.<random>.part".
// The output's part is cut so that the whole fits in `name_limit` bytes, never
// inside a UTF-8 character.
std::string temp_name(std::string_view output_name, std::string_view random_part,
                      std::size_t name_limit);

// Twelve random hexadecimal digits, from the system's random source. A failure
// names the output the temporary file is for.
std::string random_hex(const std::string& output_path);

}  // namespace core
