/*
 * Decodes UTF-8 text one character at a time and tells white space from other characters.
 */
#include "core/text/characters.h"

#include <unicode/uchar.h>

namespace pellix::text {

char32_t next_character(std::string_view text, std::size_t& offset) {
  const auto lead = static_cast<unsigned char>(text[offset]);
  std::size_t length = sequence_length(lead);
  // A sequence cut off by the end of the text shrinks to the bytes that are left, so the loop
  // below stays inside the text.
  if (offset + length > text.size()) length = text.size() - offset;
  char32_t c = 0;
  switch (length) {
    case 1:
      c = lead;
      break;
    case 2:
      c = lead & 0x1F;
      break;
    case 3:
      c = lead & 0x0F;
      break;
    default:
      c = lead & 0x07;
      break;
  }
  // Each further byte adds its low six bits: E3 80 82 goes from 0x3 to 0xC0 to 0x3002.
  for (std::size_t i = 1; i < length; ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[offset + i]) & 0x3F);
  }
  offset += length;
  return c;
}

bool is_white_space(char32_t c) {
  // The ASCII range is by far the common case; ICU answers the rest.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

}  // namespace pellix::text
