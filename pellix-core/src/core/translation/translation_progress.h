#pragma once

#include <optional>
#include <string>

namespace pellix::translation {

// One item of a translation's live preview: a block's translation so far, or (no block id) the
// whole text.
struct TranslationProgress {
  std::optional<std::string> block_id;
  std::string text;
  bool operator==(const TranslationProgress&) const = default;
};

}  // namespace pellix::translation
