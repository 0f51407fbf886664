/*
 * Validates UTF-8 by decoding one sequence at a time, with a shortcut over eight-byte ASCII words.
 */
#include "records/utf8.h"

#include <cstdint>
#include <cstring>

namespace pellix::records {

// `index` must be below text.size(), since the first byte is read unchecked.
std::size_t utf8_sequence_length(std::string_view text, std::size_t index) {
  const auto b0 = static_cast<unsigned char>(text[index]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t min = 0;
  std::uint32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (index + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[index + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The bytes E0 80 AF decode to 0x2F, below the 0x800 minimum for three bytes; ED A0 80 gives
  // 0xD800, a surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_valid_utf8(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::size_t index = 0;
  while (index < text.size()) {
    // Stored texts are mostly ASCII (JSON keys, ids, numbers): eight such bytes are passed at a
    // time.
    if (text.size() - index >= sizeof(std::uint64_t)) {
      std::uint64_t word;
      // The copy allows any alignment, and the mask is the same in each byte, so byte order does
      // not matter.
      std::memcpy(&word, text.data() + index, sizeof word);
      if ((word & kHighBits) == 0) {
        index += sizeof word;
        continue;
      }
    }
    const std::size_t len = utf8_sequence_length(text, index);
    if (len == 0) return false;
    index += len;
  }
  return true;
}

}  // namespace pellix::records
