#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pellix::text {

// Lengths in the core rules count Unicode scalar values, not bytes. Texts reach the core as
// valid UTF-8 (they come through the JSON reader or from the providers' decoded answers), so a
// character is one lead byte plus its continuation bytes.

// Byte length of the UTF-8 sequence that starts with this lead byte (1 for a stray byte, so a
// walk over damaged text still advances).
inline std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Number of Unicode scalar values in a UTF-8 text.
std::uint64_t character_count(std::string_view text);

// Decodes the character at `offset` and advances `offset` past it.
char32_t next_character(std::string_view text, std::size_t& offset);

// True when the character has the Unicode White_Space property.
bool is_white_space(char32_t c);

// True when the text holds at least one character that is not Unicode white space.
bool has_visible_character(std::string_view text);

}  // namespace pellix::text
