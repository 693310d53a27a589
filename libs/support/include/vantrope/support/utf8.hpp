// UTF-8 checks, lossy decoding and Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrope::utf8 {

bool is_valid(std::string_view text);

// Replaces each maximal invalid subsequence by U+FFFD, as the WHATWG decoder does.
std::string lossy(std::string_view bytes);

// Number of Unicode scalar values; `text` must be valid UTF-8.
std::size_t scalar_count(std::string_view text);

// True when `offset` is 0, the size, or the start of a character.
bool is_char_boundary(std::string_view text, std::size_t offset);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes leading and trailing White_Space characters.
std::string_view trim(std::string_view text);

// Decodes the character at `offset` and advances it; returns U+FFFD for a bad sequence.
char32_t decode_at(std::string_view text, std::size_t& offset);

void append(std::string& out, char32_t c);

}  // namespace vantrope::utf8
