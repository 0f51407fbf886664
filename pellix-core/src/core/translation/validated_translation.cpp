/*
 * Builds a settled translation for either contract, passing the raw output through the matching
 * check first, so that a failed check returns its error and no result.
 */
#include "core/translation/validated_translation.h"

#include "core/translation/failure.h"
#include "core/translation/output.h"

namespace pellix::translation {

core::UseCaseResult<ValidatedTranslation> ValidatedTranslation::plain(std::string text) {
  if (!output::plain(text)) return std::unexpected(ai_failure(output::kInvalidOutput));
  return ValidatedTranslation{{}, std::move(text)};
}

core::UseCaseResult<ValidatedTranslation> ValidatedTranslation::aligned(
    std::vector<records::TranslatedBlock> blocks, const std::vector<records::TextBlock>& expected) {
  // The check takes over the blocks, so the result is built from what it returns.
  auto validated = output::native(std::move(blocks), expected);
  if (!validated) return std::unexpected(std::move(validated.error()));
  return ValidatedTranslation{std::move(*validated), std::nullopt};
}

}  // namespace pellix::translation
