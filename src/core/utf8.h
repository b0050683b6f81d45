#pragma once
// UTF-8 helpers shared by every module.
#include <cstddef>
#include <string>
#include <string_view>

namespace nolu::utf8 {

bool is_valid(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string decode_lossy(std::string_view bytes);
// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_chars(std::string_view text);
// Trims Unicode White_Space (U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) at both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
bool is_white_space(char32_t c);
void append_char(std::string& out, char32_t c);
// The first `count` scalar values of valid UTF-8 text.
std::string_view take_chars(std::string_view text, std::size_t count);

}
