/*
 * Pins the exact wording of the core error types and checks that wrapping an error keeps its
 * content. The first test runs a table through text(), and the others compare kinds, carried
 * errors and messages directly. A changed prefix, separator or conversion between the types
 * therefore fails here.
 */
#include "core/errors/use_case_error.h"

#include <gtest/gtest.h>

#include <string_view>

#include "core/errors/analysis_error.h"
#include "core/errors/codec_error.h"

namespace pellix::core {
namespace {

TEST(CoreErrors, DisplayTextsAreExact) {
  struct Case {
    UseCaseError error;
    std::string_view expected;
  };
  const Case kCases[] = {
      {AnalysisError::authentication_required(), "provider_authentication_required"},
      {AnalysisError::model_unavailable(), "provider_model_unavailable"},
      {AnalysisError::service_tier_unavailable(), "provider_service_tier_unavailable"},
      {AnalysisError::rate_limited(), "provider_rate_limited"},
      {AnalysisError::outcome_unknown(), "provider_outcome_unknown"},
      {AnalysisError::unavailable("invalid_inference_selection"),
       "AI unavailable: invalid_inference_selection"},
      {AnalysisError::failed(""), "AI failed: "},
      {AnalysisError::failed("発話がないため要約できません"),
       "AI failed: 発話がないため要約できません"},
      {AnalysisError::context_limit(), "Model context limit exceeded"},
      {AnalysisError::cancelled(), "AI cancelled"},
      {UseCaseError::invalid_input("Invalid analysis request"),
       "Invalid input: Invalid analysis request"},
      {UseCaseError::invalid_state("translation_request_unsettled"),
       "Invalid state: translation_request_unsettled"},
      {UseCaseError::json({"expected value", 3, 7}), "expected value at line 3 column 7"},
      {UseCaseError::json({"missing field `id`", 0, 0}), "missing field `id`"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.error.text(), c.expected);
}

TEST(CoreErrors, AiKindKeepsTheAnalysisErrorUnchanged) {
  // Copy-initialisation compiles only while the converting constructor stays implicit.
  const UseCaseError error = AnalysisError::rate_limited();
  EXPECT_EQ(error.kind(), UseCaseError::Kind::Ai);
  EXPECT_TRUE(error.is_ai(AnalysisError::Kind::RateLimited));
  EXPECT_FALSE(error.is_ai(AnalysisError::Kind::ContextLimit));
  EXPECT_EQ(error.analysis(), AnalysisError::rate_limited());
  // Errors of the other kinds hold AnalysisError::cancelled() as filler, so is_ai() has to test
  // the outer kind too, or this would answer true.
  EXPECT_FALSE(UseCaseError::invalid_state("x").is_ai(AnalysisError::Kind::Cancelled));
}

TEST(CoreErrors, JsonKindCarriesItsSource) {
  const records::ReadError source{"EOF while parsing a value", 1, 2};
  const auto error = UseCaseError::json(source);
  EXPECT_EQ(error.json_error(), source);
}

TEST(CoreErrors, CodecTexts) {
  EXPECT_EQ(CodecError::cancelled().text(), "Audio codec cancelled");
  EXPECT_EQ(CodecError::failed("encoder stalled").text(), "Audio codec failed: encoder stalled");
}

TEST(CoreErrors, MessagesAreOwnedAndCompared) {
  EXPECT_EQ(AnalysisError::failed("a"), AnalysisError::failed("a"));
  EXPECT_NE(AnalysisError::failed("a"), AnalysisError::unavailable("a"));
  // The messages are equal, so the kind alone has to make the two differ.
  EXPECT_NE(UseCaseError::invalid_input("a"), UseCaseError::invalid_state("a"));
}

}  // namespace
}  // namespace pellix::core
