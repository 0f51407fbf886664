/*
 * Pins the exact text of action tokens and the name of each listed contract, then shows that
 * advancing one output changes its token alone. The expected strings are spelled out in full, so a
 * change in field order, separator or spelling fails here.
 */
#include "planning/action_runtime.h"

#include <gtest/gtest.h>

namespace pellix::planning {
namespace {

using records::ArtifactContract;

TEST(ActionRuntime, ATokenJoinsRuntimePlanContractAttemptAndGeneration) {
  ActionRuntime runtime("rid");
  EXPECT_EQ(runtime.token("p", ArtifactContract::summary, 0), "rid:p:Summary:0:0");
  EXPECT_EQ(runtime.token("p", ArtifactContract::ocr_document, 7), "rid:p:OcrDocument:7:0");
  // Paired with kNames by position, so a new contract must go in at the same index in both arrays.
  const ArtifactContract kAll[] = {
      ArtifactContract::image,           ArtifactContract::text_document,
      ArtifactContract::input_bundle,    ArtifactContract::audio,
      ArtifactContract::ocr_document,    ArtifactContract::transcript,
      ArtifactContract::ocr_history,     ArtifactContract::plain_translation,
      ArtifactContract::aligned_translation, ArtifactContract::summary,
      ArtifactContract::cumulative_summary};
  const char* kNames[] = {"Image",      "TextDocument", "InputBundle",      "Audio",
                          "OcrDocument", "Transcript",  "OcrHistory",       "PlainTranslation",
                          "AlignedTranslation", "Summary", "CumulativeSummary"};
  for (std::size_t i = 0; i < std::size(kAll); ++i) {
    EXPECT_EQ(contract_token_name(kAll[i]), kNames[i]);
  }
}

TEST(ActionRuntime, EachChangeOfAnOutputMakesEarlierTokensStale) {
  ActionRuntime runtime("rid");
  const auto before = runtime.token("p", ArtifactContract::summary, 0);
  runtime.advance("p", ArtifactContract::summary);  // cancelled
  runtime.advance("p", ArtifactContract::summary);  // retried
  // Two advances take the generation from 0 to 2 while the attempt stays 0, so the last field
  // alone tells this token from the earlier one.
  EXPECT_EQ(runtime.token("p", ArtifactContract::summary, 0), "rid:p:Summary:0:2");
  EXPECT_NE(runtime.token("p", ArtifactContract::summary, 0), before);
  // Other outputs and plans keep theirs.
  EXPECT_EQ(runtime.token("p", ArtifactContract::transcript, 0), "rid:p:Transcript:0:0");
  EXPECT_EQ(runtime.token("q", ArtifactContract::summary, 0), "rid:q:Summary:0:0");
  // Another engine run never gives the same token.
  ActionRuntime next("rid2");
  // The new runtime starts again at generation 0, but its differing id already sets the tokens
  // apart.
  EXPECT_NE(next.token("p", ArtifactContract::summary, 0), runtime.token("p", ArtifactContract::summary, 0));
}

}  // namespace
}  // namespace pellix::planning
