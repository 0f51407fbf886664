/*
 * Pins down what the checks on translation answers accept, refuse and return. Literal answers go
 * in together with the sources that were asked for, and code_of turns each result into its failure
 * code, or "" on success, so a table row can state the outcome as a string. The strict and lenient
 * readers run over the same rows, which shows where they differ. The other tests cover blocks
 * matched by id and source text, the byte limit at its edge and one past it, and the validated
 * result that carries either one text or a list of blocks.
 */
#include "core/translation/output.h"

#include <gtest/gtest.h>

#include "core/translation/validated_translation.h"

namespace pellix::translation::output {
namespace {

using records::TextBlock;
using records::TranslatedBlock;

// Block "b" and 0 are the same for every source made here, so the cases vary in id and text alone.
// The list keeps the order given, and that order is the one the expected texts follow.
std::vector<TranslationSource> sources(
    std::initializer_list<std::pair<const char*, const char*>> items) {
  std::vector<TranslationSource> out;
  for (const auto& [id, text] : items) out.push_back({id, "b", 0, text});
  return out;
}

// "" for success, else the code of the AI failure.
template <class T>
std::string code_of(const core::UseCaseResult<T>& result) {
  if (result) return "";
  // EXPECT records a wrong kind of error and carries on to the return; an ASSERT would not compile
  // here, because it needs a function that returns void.
  EXPECT_TRUE(result.error().is_ai(core::AnalysisError::Kind::Failed)) << result.error().text();
  return result.error().analysis().message();
}

TEST(TranslationOutput, SchemaIsExact) {
  // The comparison is byte for byte, so key order and the absence of white space count too. Both
  // object levels forbid additional properties, which is the rule behind the "extra entry key" and
  // "extra top key" rows below.
  EXPECT_EQ(schema(),
            R"({"additionalProperties":false,"properties":{"translations":{"items":)"
            R"({"additionalProperties":false,"properties":{"id":{"type":"string"},"text":)"
            R"({"type":"string"}},"required":["id","text"],"type":"object"},"type":"array"}},)"
            R"("required":["translations"],"type":"object"})");
}

// One answer with a verdict for each reader. There is a single expected list, so where both
// readers accept an answer they must also return the same texts.
struct AnswerCase {
  std::string_view label;
  std::string answer;
  std::vector<TranslationSource> sources;
  std::string strict_code;   // "" when accepted
  std::string lenient_code;  // "" when accepted
  // Texts in source order, not answer order. It is compared for a reader that accepts the answer
  // and ignored for one that refuses it.
  std::vector<std::string> expected;
};

TEST(TranslationOutput, ReadsAnswersStrictlyAndLeniently) {
  const auto one = sources({{"a", "src"}});
  const auto two = sources({{"a", "A."}, {"b", "B."}});
  // The rows also fix which failure wins. An unknown id "z" leaves source "a" unanswered as well,
  // yet the code is invalid_translation_ids, not incomplete_translation. With no sources, an entry
  // lacking its id fails on its shape before ids are matched. In "other order" the answer lists b
  // then a, and the result is {"Ay", "Bee"} because the sources run a, b.
  const std::vector<AnswerCase> cases = {
      {"object form", R"({"translations":[{"id":"a","text":"x"}]})", one, "", "", {"x"}},
      {"array forms", R"( [[["a","x"]]] )", one, "", "invalid_translation_json", {"x"}},
      {"extra entry key",
       R"({"translations":[{"id":"a","text":"x","note":1}]})",
       one,
       "invalid_translation_json",
       "",
       {"x"}},
      {"extra top key",
       R"({"translations":[{"id":"a","text":"x"}],"more":1})",
       one,
       "invalid_translation_json",
       "",
       {"x"}},
      {"repeated entry key",
       R"({"translations":[{"id":"a","id":"a","text":"x"}]})",
       one,
       "invalid_translation_json",
       "",
       {"x"}},
      {"second value after",
       R"({"translations":[]} {})",
       {},
       "invalid_translation_json",
       "invalid_translation_json",
       {}},
      {"trailing text",
       R"({"translations":[]} ok)",
       {},
       "invalid_translation_json",
       "invalid_translation_json",
       {}},
      {"byte-order mark before",
       "\xEF\xBB\xBF" R"({"translations":[]})",
       {},
       "invalid_translation_json",
       "invalid_translation_json",
       {}},
      {"not json", "Here you go", one, "invalid_translation_json", "invalid_translation_json", {}},
      {"numbers as id",
       R"({"translations":[{"id":1,"text":"x"}]})",
       one,
       "invalid_translation_json",
       "invalid_translation_id",
       {}},
      {"missing text",
       R"({"translations":[{"id":"a"}]})",
       one,
       "invalid_translation_json",
       "invalid_translation_text",
       {}},
      {"element not object",
       R"({"translations":["a"]})",
       one,
       "invalid_translation_json",
       "invalid_translation_id",
       {}},
      {"entry array of three",
       R"([[["a","x","y"]]])",
       one,
       "invalid_translation_json",
       "invalid_translation_json",
       {}},
      {"top array of two",
       R"([[["a","x"]],[]])",
       one,
       "invalid_translation_json",
       "invalid_translation_json",
       {}},
      {"other order",
       R"({"translations":[{"id":"b","text":"Bee"},{"id":"a","text":"Ay"}]})",
       two,
       "",
       "",
       {"Ay", "Bee"}},
      {"unknown id",
       R"({"translations":[{"id":"z","text":"x"}]})",
       one,
       "invalid_translation_ids",
       "invalid_translation_ids",
       {}},
      {"same id twice",
       R"({"translations":[{"id":"a","text":"x"},{"id":"a","text":"x"}]})",
       one,
       "invalid_translation_ids",
       "invalid_translation_ids",
       {}},
      {"missing id",
       R"({"translations":[{"id":"a","text":"x"}]})",
       two,
       "incomplete_translation",
       "incomplete_translation",
       {}},
      {"blank for text",
       R"({"translations":[{"id":"a","text":" "}]})",
       one,
       "incomplete_translation",
       "incomplete_translation",
       {}},
      {"blank for blank",
       R"({"translations":[{"id":"a","text":""}]})",
       sources({{"a", " \n"}}),
       "",
       "",
       {""}},
      {"no sources, empty", R"({"translations":[]})", {}, "", "", {}},
      {"no sources, an entry",
       R"({"translations":[{"id":"a","text":"x"}]})",
       {},
       "invalid_translation_ids",
       "invalid_translation_ids",
       {}},
      {"no sources, entry without id",
       R"({"translations":[{"text":"x"}]})",
       {},
       "invalid_translation_json",
       "invalid_translation_id",
       {}},
      {"blank answer", "  \n", one, "invalid_translation_output", "invalid_translation_json", {}},
      {"translations not array",
       R"({"translations":{}})",
       one,
       "invalid_translation_json",
       "invalid_translation_json",
       {}},
      {"Japanese text",
       R"({"translations":[{"id":"a","text":"こんにちは\n"}]})",
       one,
       "",
       "",
       {"こんにちは\n"}},
  };
  for (const AnswerCase& c : cases) {
    const auto strict = aligned(c.answer, c.sources);
    EXPECT_EQ(code_of(strict), c.strict_code) << "strict: " << c.label;
    // A refused result holds no value, so it must not be dereferenced. If a reader wrongly accepts
    // an answer, the code comparison above has already failed the row.
    if (strict) {
      EXPECT_EQ(*strict, c.expected) << c.label;
    }
    // The lenient reader gets the same answer even when the strict checks failed, since EXPECT
    // does not leave the loop.
    const auto lenient = validate_translations(c.answer, c.sources);
    EXPECT_EQ(code_of(lenient), c.lenient_code) << "lenient: " << c.label;
    if (lenient) {
      EXPECT_EQ(*lenient, c.expected) << c.label;
    }
  }
}

TEST(TranslationOutput, StrictReadingRefusesAnswersOverTheLimit) {
  const auto one = sources({{"a", "src"}});
  const std::string head = R"({"translations":[{"id":"a","text":")";
  const std::string tail = R"("}]})";
  // The filler makes the whole answer exactly kLimit bytes: head is 35 bytes and tail is 4, so
  // 128000 - 39 = 127961 letters go between them.
  const std::string at_limit = head + std::string(kLimit - head.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(code_of(aligned(at_limit, one)), "");
  // One more letter makes the answer 128001 bytes while the translated text is 127962, still under
  // the limit. The refusal therefore shows that the strict reader measures the whole answer, JSON
  // included.
  const std::string over = head + std::string(kLimit + 1 - head.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(code_of(aligned(over, one)), "invalid_translation_output");
}

TEST(TranslationOutput, DeeplyNestedAnswersFailWithoutHarm) {
  // 50000 opening and 50000 closing brackets make 100000 bytes, below kLimit, so the strict reader
  // cannot turn this away for its size and has to cope with the nesting itself.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  EXPECT_EQ(code_of(aligned(deep, {})), "invalid_translation_json");
  EXPECT_EQ(code_of(validate_translations(deep, {})), "invalid_translation_json");
  // Here the nesting sits in a member the lenient reader ignores. It still has to get through it
  // without failing, and then accepts the empty list because no sources were asked for.
  const std::string deep_member = R"({"translations":[],"x":)" + deep + "}";
  EXPECT_EQ(code_of(validate_translations(deep_member, {})), "");
}

TextBlock block(std::string id, std::string text) {
  TextBlock b;
  b.id = std::move(id);
  b.text = std::move(text);
  return b;
}

// The source is optional so that a case can leave it out, which native() treats as a mismatch.
TranslatedBlock translated(std::string id, std::optional<std::string> source, std::string text) {
  return TranslatedBlock{std::move(id), std::move(source), std::move(text)};
}

TEST(TranslationOutput, ChecksTranslatedBlocks) {
  // Block b is blank, so an empty translation is a complete answer for it, while a and c need
  // visible text.
  const std::vector<TextBlock> expected = {block("a", "Hello."), block("b", "  "),
                                           block("c", "Bye.")};
  struct Case {
    std::string_view label;
    std::vector<TranslatedBlock> blocks;
    std::string code;
  };
  // Matching is exact on id and source text: "Hello" without its full stop is refused for block a.
  // A block given twice is an id failure, although b and c are missing too. The incomplete code
  // appears when what was given is valid but c has no answer.
  const std::vector<Case> cases = {
      {"complete, other order",
       {translated("c", "Bye.", "さようなら。"), translated("b", "  ", ""),
        translated("a", "Hello.", "こんにちは。")},
       ""},
      {"unknown block", {translated("z", "Hello.", "x")}, "invalid_translation_ids"},
      {"source text absent", {translated("a", std::nullopt, "x")}, "invalid_translation_ids"},
      {"source text differs", {translated("a", "Hello", "x")}, "invalid_translation_ids"},
      {"twice",
       {translated("a", "Hello.", "x"), translated("a", "Hello.", "x")},
       "invalid_translation_ids"},
      {"blank for text", {translated("a", "Hello.", " ")}, "invalid_translation_output"},
      {"missing block",
       {translated("a", "Hello.", "x"), translated("b", "  ", "")},
       "incomplete_translation"},
  };
  for (const Case& c : cases) {
    const auto result = native(c.blocks, expected);
    EXPECT_EQ(code_of(result), c.code) << c.label;
    if (result) {
      // ASSERT leaves the test here if the size is wrong, so the indexing below stays in range.
      // The blocks went in as c, b, a and must come out as a, b, c.
      ASSERT_EQ(result->size(), 3u);
      EXPECT_EQ((*result)[0].block_id, "a");
      EXPECT_EQ((*result)[2].text, "さようなら。");
    }
  }
}

TEST(TranslationOutput, BlockTextsTogetherAreLimitedFirst) {
  const std::vector<TextBlock> expected = {block("a", "A"), block("b", "B")};
  const auto blocks = [](std::size_t first, std::size_t second) {
    // Ids are wrong on purpose: the size check must come before any other.
    return std::vector<TranslatedBlock>{translated("x", "A", std::string(first, 'x')),
                                        translated("y", "B", std::string(second, 'y'))};
  };
  // 64000 + 64001 = 128001, one byte too many, though each text alone would fit: the limit applies
  // to the sum.
  EXPECT_EQ(code_of(native(blocks(64000, 64001), expected)), "translation_output_too_large");
  // Exactly 128000 bytes pass the size check, so the wrong ids are what gets reported.
  EXPECT_EQ(code_of(native(blocks(64000, 64000), expected)), "invalid_translation_ids");
}

TEST(TranslationOutput, BoundsTheAccumulatedOutput) {
  EXPECT_EQ(code_of(bounded_total(127999, 1)), "");
  EXPECT_EQ(code_of(bounded_total(127999, 2)), "translation_output_too_large");
  EXPECT_EQ(code_of(bounded_total(0, 128000)), "");
  // 2 plus the largest 64-bit value wraps round to 1, which a plain comparison of the sum with the
  // limit would let through.
  EXPECT_EQ(code_of(bounded_total(2, std::numeric_limits<std::uint64_t>::max())),
            "translation_output_too_large");
}

TEST(TranslationOutput, PlainResultsMustHaveText) {
  EXPECT_TRUE(plain("x"));
  // U+3000, the ideographic space, counts as white space, so this text is blank although it is not
  // ASCII.
  EXPECT_FALSE(plain("\u3000\n"));
  EXPECT_TRUE(plain(std::string(kLimit, 'a')));
  EXPECT_FALSE(plain(std::string(kLimit + 1, 'a')));

  const auto ok = ValidatedTranslation::plain("訳");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->blocks.empty());
  EXPECT_EQ(ok->text, "訳");
  EXPECT_EQ(code_of(ValidatedTranslation::plain(" ")), "invalid_translation_output");

  // The aligned form leaves text unset rather than empty, so a caller can tell it from a plain
  // result.
  const auto aligned_result =
      ValidatedTranslation::aligned({translated("a", "A", "エー")}, {block("a", "A")});
  ASSERT_TRUE(aligned_result);
  EXPECT_EQ(aligned_result->text, std::nullopt);
  EXPECT_EQ(aligned_result->blocks.size(), 1u);
}

}  // namespace
}  // namespace pellix::translation::output
