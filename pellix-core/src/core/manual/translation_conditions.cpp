/*
 * Measures a translation context against its two limits and reduces a policy snapshot to the
 * conditions kept with a translation.
 */
#include "core/manual/translation_conditions.h"

#include "core/text/utf8.h"

namespace pellix::translation {

// Both limits are inclusive, so a hint of 2000 characters passes and 2001 does not; either field
// alone can exceed.
bool exceeds_limits(const records::TranslationContext& context) {
  return text::char_count(context.hint) > kMaxHintCharacters ||
         text::char_count(context.additional_instruction) > kMaxAdditionalInstructionCharacters;
}

records::TranslationConditions conditions(const records::TranslationSnapshot& policy) {
  records::TranslationConditions out;
  out.options = policy.specification.options;
  out.style_name = policy.style_name;
  out.style_version = policy.style_version;
  out.policy_version = policy.version;
  out.has_hint = policy.has_hint;
  out.has_additional_instruction = policy.has_additional_instruction;
  return out;
}

}  // namespace pellix::translation
