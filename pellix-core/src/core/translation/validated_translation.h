#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/errors/use_case_error.h"
#include "records/screen_result_records.h"
#include "records/text_records.h"

namespace pellix::translation {

// The settled result of a translation: one text (plain contract) or one translated text per
// document block (aligned contract), never both.
struct ValidatedTranslation {
  std::vector<records::TranslatedBlock> blocks;
  std::optional<std::string> text;

  static core::UseCaseResult<ValidatedTranslation> plain(std::string text);
  static core::UseCaseResult<ValidatedTranslation> aligned(
      std::vector<records::TranslatedBlock> blocks,
      const std::vector<records::TextBlock>& expected);

  bool operator==(const ValidatedTranslation&) const = default;
};

}  // namespace pellix::translation
