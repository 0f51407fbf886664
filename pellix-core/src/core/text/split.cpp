#include "core/text/split.h"

#include <algorithm>

#include "core/text/utf8.h"

namespace pellix::text {

namespace {

// Length in bytes of the sentence end starting at `i`, or 0 when the character there ends no
// sentence. The three full-width ends are EF BC 81/9F (！ ？) and E3 80 82 (。).
std::size_t sentence_end_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b == '\n' || b == '!' || b == '.' || b == '?') return 1;
  if (i + 2 < text.size()) {
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    if (b == 0xE3 && b1 == 0x80 && b2 == 0x82) return 3;
    if (b == 0xEF && b1 == 0xBC && (b2 == 0x81 || b2 == 0x9F)) return 3;
  }
  return 0;
}

}  // namespace

std::vector<std::string> split(std::string_view text, std::uint64_t limit) {
  limit = std::max<std::uint64_t>(limit, 1);
  std::vector<std::string> pieces;
  std::size_t chunk_begin = 0;  // byte offset where the open chunk starts
  std::uint64_t chunk_chars = 0;
  std::size_t sentence_begin = 0;
  std::uint64_t sentence_chars = 0;
  const auto close = [&](std::size_t end) {
    pieces.emplace_back(text.substr(chunk_begin, end - chunk_begin));
    chunk_begin = end;
    chunk_chars = 0;
  };
  const auto take_sentence = [&](std::size_t end) {
    if (chunk_chars > 0 && chunk_chars + sentence_chars > limit) close(sentence_begin);
    if (sentence_chars > limit) {
      // Characters move one at a time; the chunk closes whenever it reaches the limit exactly.
      std::size_t i = sentence_begin;
      while (i < end) {
        ++i;
        while (i < end && is_continuation(text[i])) ++i;
        if (++chunk_chars == limit) close(i);
      }
    } else {
      chunk_chars += sentence_chars;
    }
    sentence_begin = end;
    sentence_chars = 0;
  };

  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end_length = sentence_end_at(text, i);
    if (!is_continuation(text[i])) ++sentence_chars;
    if (end_length > 0) {
      i += end_length;
      take_sentence(i);
    } else {
      ++i;
    }
  }
  if (sentence_chars > 0) take_sentence(text.size());
  if (chunk_chars > 0) close(text.size());
  return pieces;
}

}  // namespace pellix::text
