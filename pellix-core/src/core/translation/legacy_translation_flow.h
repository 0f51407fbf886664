#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors/use_case_error.h"
#include "core/translation/accepted_translations.h"
#include "core/translation/translation_progress.h"
#include "core/translation/translation_source.h"
#include "core/translation/validated_translation.h"
#include "records/text_records.h"

namespace pellix::translation {

namespace legacy {

inline constexpr std::string_view kNothingToTranslate = "No recognized text to translate";
inline constexpr std::string_view kUnsettledOrComplete = "legacy_translation_unsettled_or_complete";
inline constexpr std::string_view kResponseMismatch = "legacy_translation_response_mismatch";
inline constexpr std::string_view kEmptyParts = "empty_translation_parts";

// The blocks' texts joined with line feeds and cut to the budget, each batch carried by a copy of
// the first block (its id, rectangle, confidence and language facts).
core::UseCaseResult<std::vector<records::TextBlock>> plain_batches(
    const std::vector<records::TextBlock>& blocks, std::uint64_t budget);

}  // namespace legacy

// One part of a legacy translation: a piece of the joined text (plain) or numbered entries of
// block texts (structured). Depth counts the splits that made it.
struct LegacyPart {
  std::variant<std::string, std::vector<TranslationSource>> content;
  std::uint8_t depth = 0;
};

struct LegacyStep {
  struct Prompt {
    std::string request_id;
    std::string instructions;
    std::string input;
    std::vector<TranslationSource> sources;  // the entries of a structured part
    std::optional<std::string> schema;       // structured parts only
  };
  struct Completed {
    ValidatedTranslation translation;
  };
  std::variant<Prompt, Completed> value;
};

// The older translation path for lists of recognized blocks: the texts go out in budget-sized
// parts, plain (one text back per part) or structured (one translation per entry id back), and
// a part the model cannot take is split and sent again. Unlike TranslationFlow it keeps no
// checkpoints.
class LegacyTranslationFlow {
 public:
  LegacyTranslationFlow(std::vector<records::TextBlock> blocks, bool structured,
                        std::string instructions, std::optional<std::string> context,
                        std::uint64_t budget);

  core::UseCaseResult<LegacyStep> next_step();
  core::UseCaseResult<void> accept_text(std::string_view request_id, std::string answer);
  core::UseCaseResult<void> context_limit(std::string_view request_id);

  // Plain answers accepted so far, joined with line feeds.
  std::string prefix() const;
  std::vector<TranslationProgress> preview() const;

 private:
  struct Pending {
    std::string request_id;
    LegacyPart part;
  };
  core::UseCaseResult<void> expect(std::string_view request_id) const;
  core::UseCaseResult<LegacyStep> settle();

  std::optional<Pending> pending_;
  std::vector<records::TextBlock> blocks_;
  std::string instructions_;
  std::deque<LegacyPart> parts_;
  std::optional<std::string> context_;
  AcceptedTranslations accepted_;
  std::uint64_t next_request_ = 0;
  bool structured_;
  bool completed_ = false;
};

}  // namespace pellix::translation
