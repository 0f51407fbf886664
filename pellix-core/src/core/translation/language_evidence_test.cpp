/*
 * Pins down how recognizer evidence becomes a language decision, a passthrough flag and a plan for
 * a list of blocks. The decision rules are checked through tables of labelled rows, and the JSON
 * text of the records is compared literally, so a change in field order or number format shows up
 * here too. A small builder supplies blocks with only the fields that matter to the language
 * rules.
 */
#include "core/translation/language_evidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pellix::translation::language {
namespace {

using records::LanguageCandidate;
using records::LanguageEvidence;
using records::RecognitionLanguage;
using records::TextBlock;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// In the "highest wins" row 0.91 is replaced by 0.99, and the later 0.95 cannot displace it, so
// the order of candidates matters only on equal scores. The row of invalid confidences puts them
// before "en", so one slipping through would change the result.
TEST(LanguageEvidence, ResolvesTheBestConfidentCandidate) {
  struct Case {
    std::string_view label;
    std::vector<LanguageCandidate> candidates;
    Decision expected;
  };
  const Case cases[] = {
      {"tie goes to the later", {{"en-US", 0.95}, {"ja", 0.95}}, Decision::Japanese},
      {"highest wins", {{"ja", 0.91}, {"en-GB", 0.99}, {"ja", 0.95}}, Decision::English},
      {"below 0.9", {{"ja", 0.89}}, Decision::Undecided},
      {"exactly 0.9", {{"ja", 0.9}}, Decision::Japanese},
      {"tags are case-sensitive", {{"JA", 0.99}}, Decision::Other},
      {"three-letter tag", {{"jpn", 0.99}}, Decision::Other},
      {"other language", {{"zh-Hans", 0.99}}, Decision::Other},
      {"invalid confidences ignored",
       {{"zh", 1.5}, {"zh", kNaN}, {"zh", kInf}, {"zh", -0.1}, {"en", 0.92}},
       Decision::English},
      {"only invalid", {{"ja", 1.5}, {"ja", kNaN}}, Decision::Undecided},
      {"none", {}, Decision::Undecided},
      {"empty tag", {{"", 0.99}}, Decision::Other},
      {"hyphen first", {{"-ja", 0.99}}, Decision::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_language(c.candidates), c.expected) << c.label;
}

// Infinity has no JSON number form and is expected as null, while a whole value keeps its fraction
// as 1.0.
TEST(LanguageEvidence, WritesCandidatesAndEvidence) {
  EXPECT_EQ(records::write_json(LanguageCandidate{"ja", kInf}),
            R"({"language":"ja","confidence":null})");
  EXPECT_EQ(records::write_json(LanguageCandidate{"en-US", 1.0}),
            R"({"language":"en-US","confidence":1.0})");
  EXPECT_EQ(records::write_json(LanguageEvidence{{{"ja", 0.5}}, {}}),
            R"({"candidates":[{"language":"ja","confidence":0.5}],"document_candidates":[]})");
}

// The id is always "b"; a test that needs to tell blocks apart has to overwrite it.
TextBlock block(std::string text, std::optional<RecognitionLanguage> language = std::nullopt,
                std::optional<LanguageEvidence> evidence = std::nullopt) {
  TextBlock b;
  b.id = "b";
  b.text = std::move(text);
  b.language = language;
  b.language_evidence = std::move(evidence);
  return b;
}

// Language and passthrough are checked separately because they can differ: "12 - 34" stays English
// yet passes through for a Japanese target. In the document fallback row, "en" at 0.5 is below the
// threshold, so "ja" at 0.97 decides, equals the target and gives passthrough. In the last row
// empty evidence still hides the block's own English field, so "Hello" is not passed through even
// for an English target.
TEST(LanguageEvidence, DecidesBlockLanguageAndPassthrough) {
  const auto J = RecognitionLanguage::Japanese;
  const auto E = RecognitionLanguage::English;
  struct Case {
    std::string_view label;
    TextBlock block;
    RecognitionLanguage target;
    std::optional<RecognitionLanguage> language;
    bool passthrough;
  };
  const Case cases[] = {
      {"own field, target language", block("こんにちは", J), J, J, true},
      {"own field, other language", block("Hello", E), J, E, false},
      {"no language, a letter", block("x"), J, std::nullopt, false},
      {"digits and dash", block("12 - 34", E), J, E, true},
      {"digits only, unknown", block("2024-05-01 12:00"), E, std::nullopt, true},
      {"empty text", block(""), J, std::nullopt, true},
      {"kana is a letter", block("ア"), E, std::nullopt, false},
      {"Korean letters", block("안녕하세요"), E, std::nullopt, false},
      {"evidence overrides field", block("Hello", J, LanguageEvidence{{{"en", 0.99}}, {}}), J, E,
       false},
      {"undecided falls back to document",
       block("Hello", std::nullopt, LanguageEvidence{{{"en", 0.5}}, {{"ja", 0.97}}}), J, J, true},
      {"other is final",
       block("你好", std::nullopt, LanguageEvidence{{{"zh", 0.99}}, {{"ja", 0.99}}}), J,
       std::nullopt, false},
      {"evidence undecided throughout ignores own field",
       block("Hello", E, LanguageEvidence{{}, {}}), E, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto entry = block_language(c.block, c.target);
    EXPECT_EQ(entry.block_id, "b");
    EXPECT_EQ(entry.language, c.language) << c.label;
    EXPECT_EQ(entry.passthrough, c.passthrough) << c.label;
  }
}

TEST(LanguageEvidence, PlansEveryBlockInOrder) {
  std::vector<TextBlock> blocks = {block("A."), block("。"), block("B.")};
  blocks[0].id = "x";
  blocks[1].id = "y";
  blocks[2].id = "z";
  const auto plan = resolve(blocks, RecognitionLanguage::Japanese);
  // ASSERT stops the test on a wrong size, before the indexing below could read past the end.
  ASSERT_EQ(plan.size(), 3u);
  // The ideographic full stop is not a letter, so this block passes through although its language
  // is unknown.
  EXPECT_EQ(records::write_json(plan[1]), R"({"block_id":"y","language":null,"passthrough":true})");
  EXPECT_EQ(plan[2].block_id, "z");
  EXPECT_FALSE(plan[2].passthrough);
}

}  // namespace
}  // namespace pellix::translation::language
