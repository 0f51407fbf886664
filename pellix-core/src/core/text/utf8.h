#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pellix::text {

// Character arithmetic over UTF-8 text. A character is a Unicode scalar value: every byte that
// is not a continuation byte starts one. Texts reaching the core rules came through the JSON
// reader, so they are well-formed UTF-8.

constexpr bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Number of characters.
std::uint64_t char_count(std::string_view text);

// Byte offset of the character at index `chars`; the text's size when it has no more.
std::size_t byte_offset(std::string_view text, std::uint64_t chars);

// Characters [start, end) of the text (clamped to its length).
std::string_view char_slice(std::string_view text, std::uint64_t start, std::uint64_t end);

// The last `chars` characters (all of them when shorter).
std::string_view last_chars(std::string_view text, std::uint64_t chars);

// The first `chars` characters (all of them when shorter).
std::string_view first_chars(std::string_view text, std::uint64_t chars);

// True when the text is empty after trimming Unicode white space at both ends.
bool is_blank(std::string_view text);

// The text without Unicode white space at both ends.
std::string_view trim(std::string_view text);

}  // namespace pellix::text
