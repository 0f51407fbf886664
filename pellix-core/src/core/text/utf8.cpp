/*
 * Counts, slices and trims UTF-8 text by character. The slices rest on byte_offset(), which finds
 * the byte where a character starts, while trim() decodes with ICU at both ends. The views
 * returned point into the caller's text and must not outlive it.
 */
#include "core/text/utf8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace pellix::text {

std::uint64_t char_count(std::string_view text) {
  std::uint64_t count = 0;
  for (const char c : text) count += is_continuation(c) ? 0 : 1;
  return count;
}

std::size_t byte_offset(std::string_view text, std::uint64_t chars) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // The test for 0 comes at the first byte of a character, so index 2 in "aé日" gives byte 3.
    if (!is_continuation(text[i])) {
      if (chars == 0) return i;
      --chars;
    }
    ++i;
  }
  return n;
}

std::string_view char_slice(std::string_view text, std::uint64_t start, std::uint64_t end) {
  // A reversed range becomes an empty one; otherwise end - start would wrap to a huge count.
  if (end < start) end = start;
  const std::size_t from = byte_offset(text, start);
  const std::size_t to = from + byte_offset(text.substr(from), end - start);
  return text.substr(from, to - from);
}

std::string_view last_chars(std::string_view text, std::uint64_t chars) {
  std::size_t i = text.size();
  while (i > 0 && chars > 0) {
    --i;
    if (!is_continuation(text[i])) --chars;
  }
  return text.substr(i);
}

std::string_view first_chars(std::string_view text, std::uint64_t chars) {
  return text.substr(0, byte_offset(text, chars));
}

namespace {

// Decodes the character ending at (or starting at) a byte index; malformed bytes count as
// non-space so trimming never cuts into them.
bool space_at(std::string_view text, std::size_t index, std::size_t& next) {
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(index);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()),
          c);
  next = static_cast<std::size_t>(i);
  // U8_NEXT gives a negative value for malformed bytes.
  return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = 0;
    if (!space_at(text, begin, next)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    std::size_t next = 0;
    // The space must end exactly at `end`; otherwise stray continuation bytes after it would be
    // trimmed as well.
    if (!space_at(text, start, next) || next != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace pellix::text
