/*
 * Checks that context limits count characters rather than bytes, and that the stored conditions do
 * not depend on the wording of the hint.
 */
#include "core/manual/translation_conditions.h"

#include <gtest/gtest.h>

#include <string>

#include "records/codec.h"

namespace pellix::translation {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// "あ" takes three bytes in UTF-8, so the first row's hint is 6000 bytes long and must still pass;
// a byte count would refuse it. The next two rows go one character over, each in a different
// field.
TEST(TranslationConditions, ContextLimitsCountCharacters) {
  struct Case {
    std::string hint;
    std::string instruction;
    bool exceeds;
  };
  const Case kCases[] = {
      {repeat("あ", 2000), repeat("e", 4000), false},
      {repeat("あ", 2001), "", true},
      {"", repeat("指", 4001), true},
      {"", "", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(exceeds_limits({c.hint, c.instruction}), c.exceeds)
        << c.hint.size() << "/" << c.instruction.size();
  }
}

// The presence flags are copied from the snapshot, not worked out from the strings, so has_hint
// must be set by hand here.
TEST(TranslationConditions, KeepOnlyThePresenceOfTheContext) {
  records::TranslationSnapshot policy;
  policy.version = 3;
  policy.specification.options = records::default_translation_options();
  policy.specification.context = {"hint one", ""};
  policy.style_name = "Standard";
  policy.style_version = 9;
  policy.has_hint = true;
  auto other = policy;
  other.specification.context = {"another hint", ""};
  other.instructions = "different";
  EXPECT_EQ(conditions(policy), conditions(other));
  // Pins key names and their order in the JSON.
  EXPECT_EQ(records::write_json(conditions(policy)),
            R"({"options":{"style_id":"standard","wording":"natural",)"
            R"("english_variant":"unspecified"},"style_name":"Standard","style_version":9,)"
            R"("policy_version":3,"has_hint":true,"has_additional_instruction":false})");
}

}  // namespace
}  // namespace pellix::translation
