#pragma once

#include <string_view>

#include "records/plan_records.h"
#include "records/translation_records.h"

namespace pellix::translation {

// The code the manual service refuses an over-long translation context with.
inline constexpr std::string_view kTranslationContextTooLarge = "translation_context_too_large";
inline constexpr std::uint64_t kMaxHintCharacters = 2000;
inline constexpr std::uint64_t kMaxAdditionalInstructionCharacters = 4000;

// True when the hint or the additional instruction is longer than its limit in characters.
bool exceeds_limits(const records::TranslationContext& context);

// The choices a translation was made under, kept beside it for display and staleness: the hint
// and additional instruction only by their presence.
records::TranslationConditions conditions(const records::TranslationSnapshot& policy);

}  // namespace pellix::translation
