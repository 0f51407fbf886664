#pragma once

#include <cstdint>
#include <string>

namespace pellix::translation {

// One span of a chunk resolved against its document: the text a prompt asks to translate and
// where its translation goes back (block and character offset).
struct TranslationSource {
  std::string id;
  std::string block_id;
  std::uint64_t start = 0;
  std::string text;
  bool operator==(const TranslationSource&) const = default;
};

}  // namespace pellix::translation
