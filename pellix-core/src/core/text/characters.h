#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pellix::text {

// Character-by-character walking over UTF-8 text, for the rules that look at each character
// (sentence ends, white-space runs). Counting and slicing live in core/text/utf8.h.

// Byte length of the UTF-8 sequence that starts with this lead byte (1 for a stray byte, so a
// walk over damaged text still advances).
inline std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Decodes the character at `offset` and advances `offset` past it.
char32_t next_character(std::string_view text, std::size_t& offset);

// True when the character has the Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace pellix::text
