/*
 * Checks the translator request built from a plan, and the merge of translated pieces back into
 * blocks, against one small document of two blocks. Block a has two sentences, so it can be cut
 * into spans, and block b has one. The expected values cover the exact JSON sent, the sources kept
 * for the merge and the error code of each refusal.
 */
#include "core/translation/native_request.h"

#include <gtest/gtest.h>

namespace pellix::translation::input {
namespace {

using records::RecognitionLanguage;
using records::TextBlock;
using records::TranslatedBlock;
using records::TranslationInputPlan;

// Each block claims to be English and carries evidence for it. The request shows neither for block
// b, because the plan's language replaces the block's own and the evidence is not copied.
TextBlock block(std::string id, std::string text) {
  TextBlock b;
  b.id = std::move(id);
  b.text = std::move(text);
  b.rect = {1, 2, 3, 4};
  b.confidence = 0.75;
  b.language = RecognitionLanguage::English;
  b.language_evidence = records::LanguageEvidence{{{"en", 0.99}}, {}};
  return b;
}

const records::TextDocument kDocument{"doc", {block("a", "One. Two."), block("b", "Three.")}};

// The plan gives block b no language and marks it as passthrough, which makes it differ from the
// document on purpose.
TranslationInputPlan plan_of(std::vector<records::TranslationChunk> chunks) {
  return {"doc",
          "",
          std::move(chunks),
          {{"a", RecognitionLanguage::English, false}, {"b", std::nullopt, true}}};
}

TEST(TranslationNativeRequest, SendsOneBlockPerSpanWithTheBlocksFacts) {
  // The ends of the ranges are exclusive: 0 to 4 is "One." and 4 to 9 is " Two.", which keeps its
  // leading space.
  const auto plan = plan_of({{"native-0-0", {{"native-0-0", "a", 0, 4}}, 0, 0, 0},
                             {"native-0-4", {{"native-0-4", "a", 4, 9}}, 0, 0, 0},
                             {"native-1-0", {{"native-1-0", "b", 0, 6}}, 0, 0, 0}});
  const auto built = native_request(plan, kDocument, "", RecognitionLanguage::Japanese);
  ASSERT_TRUE(built) << built.error().text();
  const auto& [request, sources] = *built;
  EXPECT_EQ(
      records::write_json(request),
      R"({"request_id":"","target_language":"Japanese","blocks":[)"
      R"({"id":"native-0-0","text":"One.","rect":{"x":1.0,"y":2.0,"width":3.0,"height":4.0},)"
      R"("confidence":0.75,"language":"English"},)"
      R"({"id":"native-0-4","text":" Two.","rect":{"x":1.0,"y":2.0,"width":3.0,"height":4.0},)"
      R"("confidence":0.75,"language":"English"},)"
      R"({"id":"native-1-0","text":"Three.","rect":{"x":1.0,"y":2.0,"width":3.0,"height":4.0},)"
      R"("confidence":0.75,"language":null}],"resolved_languages":[)"
      R"({"block_id":"native-0-0","language":"English","passthrough":false},)"
      R"({"block_id":"native-0-4","language":"English","passthrough":false},)"
      R"({"block_id":"native-1-0","language":null,"passthrough":true}]})");
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[1], (TranslationSource{"native-0-4", "a", 4, " Two."}));
}

TEST(TranslationNativeRequest, WithoutChunksSendsWholeBlocks) {
  const auto built = native_request(plan_of({}), kDocument, "r1", RecognitionLanguage::Japanese);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->first.request_id, "r1");
  ASSERT_EQ(built->second.size(), 2u);
  // Without chunks the block id serves as the source id too, and the start is 0.
  EXPECT_EQ(built->second[0], (TranslationSource{"a", "a", 0, "One. Two."}));
  EXPECT_EQ(built->first.blocks[1].id, "b");
}

TEST(TranslationNativeRequest, RefusesSpansOutsideThePlanOrDocument) {
  auto no_language = plan_of({});
  // This drops the entry for block b, so block a still passes before the request fails.
  no_language.languages.pop_back();
  const auto code = [](const auto& result) {
    return result ? std::string() : result.error().analysis().message();
  };
  EXPECT_EQ(code(native_request(no_language, kDocument, "", RecognitionLanguage::Japanese)),
            "translation_language_plan_missing");
  // The span names a block that the document does not have.
  EXPECT_EQ(code(native_request(plan_of({{"c", {{"s", "z", 0, 1}}, 0, 0, 0}}), kDocument, "",
                                RecognitionLanguage::Japanese)),
            "translation_source_changed");
  // Block a has 9 bytes, so an end of 99 lies outside it. The error of append_sources reaches the
  // caller unchanged.
  EXPECT_EQ(code(native_request(plan_of({{"c", {{"s", "a", 0, 99}}, 0, 0, 0}}), kDocument, "",
                                RecognitionLanguage::Japanese)),
            "invalid_translation_range");
}

TEST(TranslationNativeRequest, ReassemblesPiecesByStart) {
  // Block a's second piece comes first and block b stands between its pieces, so only sorting by
  // start gives "一。" before " 二。".
  const std::vector<TranslationSource> sources = {
      {"x", "a", 4, " Two."}, {"y", "b", 0, "Three."}, {"z", "a", 0, "One."}};
  const std::vector<TranslatedBlock> answer = {
      {"x", " Two.", " 二。"}, {"y", "Three.", "三。"}, {"z", "One.", "一。"}};
  const auto merged = reassemble_native(sources, answer, kDocument);
  ASSERT_TRUE(merged);
  const std::vector<TranslatedBlock> expected = {{"a", "One. Two.", "一。 二。"},
                                                 {"b", "Three.", "三。"}};
  EXPECT_EQ(*merged, expected);

  // With only the first source, block b receives no piece at all, which fails the whole merge.
  const auto missing = reassemble_native({sources[0]}, {answer[0]}, kDocument);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "AI failed: incomplete_translation");
}

}  // namespace
}  // namespace pellix::translation::input
