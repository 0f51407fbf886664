/*
 * Exercises the selection rules with plain values and no provider behind them. Tables drive
 * validate() and for_operation(), one row per rule or boundary, and the remaining tests cover the
 * comparison and the on-device defaults. Expected errors are compared as display text, so the
 * wording of AnalysisError is part of what these tests fix.
 */
#include "core/inference/inference_selection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pellix::inference {
namespace {

using records::AIKind;
using records::InferenceSelection;
using records::InferenceSpeed;

// Defaults to no effort and standard speed, so a row spells out only the fields its rule looks at.
InferenceSelection selection(std::string provider, std::optional<std::string> model,
                             std::optional<std::string> effort = std::nullopt,
                             InferenceSpeed speed = InferenceSpeed::standard) {
  return {std::move(provider), std::move(model), std::move(effort), speed};
}

// Rows come in pairs around each limit: 80 bytes pass and 81 fail for provider and effort, 200
// pass and 201 fail for the model. An empty model or effort fails as well, though a missing effort
// is fine. "apple.vision" shows that a mere prefix of an on-device id is not enough, and the
// Japanese model name that the character rule covers the provider id alone.
TEST(InferenceSelectionRules, ValidatesInOrder) {
  struct Case {
    InferenceSelection selection;
    std::optional<std::string> error;  // display text; none when valid
  };
  const std::string kInvalid = "AI unavailable: invalid_inference_selection";
  const Case kCases[] = {
      {selection("apple", std::nullopt, std::nullopt, InferenceSpeed::fast),
       "provider_service_tier_unavailable"},
      // The fast rule comes before every other one, even for a malformed on-device selection.
      {selection("apple", "apple.vision", "high", InferenceSpeed::fast),
       "provider_service_tier_unavailable"},
      {selection("apple", "apple.vision.text-recognition"), std::nullopt},
      {selection("apple", std::nullopt), std::nullopt},
      {selection("apple", "apple.vision"), kInvalid},
      {selection("apple", std::nullopt, "high"), kInvalid},
      {selection("", "m"), kInvalid},
      {selection("Codex", "gpt-5.5"), kInvalid},
      {selection("a-z.0_9", "m"), std::nullopt},
      {selection("codex", "gpt-5.5", std::nullopt, InferenceSpeed::fast), std::nullopt},
      {selection(std::string(80, 'p'), "m"), std::nullopt},
      {selection(std::string(81, 'p'), "m"), kInvalid},
      {selection("codex", std::nullopt), kInvalid},
      {selection("codex", ""), kInvalid},
      {selection("codex", std::string(200, 'm')), std::nullopt},
      {selection("codex", std::string(201, 'm')), kInvalid},
      {selection("codex", "m", ""), kInvalid},
      {selection("codex", "m", std::string(80, 'e')), std::nullopt},
      {selection("codex", "m", std::string(81, 'e')), kInvalid},
      {selection("open code", "m"), kInvalid},
      {selection("codex", "モデル"), std::nullopt},
  };
  for (const auto& c : kCases) {
    const auto result = validate(c.selection);
    if (c.error) {
      // Stops the test on an unexpected success, because error() must not be read from a result
      // that holds a value.
      ASSERT_FALSE(result.has_value()) << c.selection.provider;
      EXPECT_EQ(result.error().text(), *c.error) << c.selection.provider;
    } else {
      // The streamed text is evaluated only when the expectation fails, which is the case in which
      // error() exists.
      EXPECT_TRUE(result.has_value()) << c.selection.provider << " " << result.error().text();
    }
  }
}

// An on-device selection without a model gets one by kind, but a named model stays even when it
// serves another kind: transcription is kept for a summary. For Codex, the alias "gpt-5.6" becomes
// "gpt-5.6-sol", while "unknown-model" passes through, and a missing model stays missing.
TEST(InferenceSelectionRules, NormalisesForARuntime) {
  struct Case {
    InferenceSelection input;
    AIKind kind;
    std::optional<std::string> model;
  };
  const Case kCases[] = {
      {selection("apple", std::nullopt), AIKind::summary, "apple.foundation.system-default"},
      {selection("apple", std::nullopt), AIKind::transcription, "apple.speech.transcription"},
      {selection("apple", std::nullopt), AIKind::recognition, "apple.vision.text-recognition"},
      {selection("apple", std::nullopt), AIKind::translation, "apple.translation.system-default"},
      {selection("apple", "apple.speech.transcription"), AIKind::summary,
       "apple.speech.transcription"},
      {selection("codex", std::nullopt), AIKind::summary, std::nullopt},
      {selection("codex", "gpt-5.6"), AIKind::translation, "gpt-5.6-sol"},
      {selection("codex", "gpt-5.5"), AIKind::translation, "gpt-5.5"},
      {selection("codex", "unknown-model"), AIKind::translation, "unknown-model"},
      {selection("claude-code", "claude-opus-5[1m]"), AIKind::summary, "claude-opus-5[1m]"},
  };
  for (const auto& c : kCases) {
    auto input = c.input;
    // Effort and fast speed are set on every row, including the on-device ones that validate()
    // would refuse, to show that normalisation carries both through without judging them.
    input.effort = "high";
    input.speed = InferenceSpeed::fast;
    const auto normalised = for_operation(input, c.kind);
    EXPECT_EQ(normalised.model, c.model);
    EXPECT_EQ(normalised.provider, input.provider);
    EXPECT_EQ(normalised.effort, input.effort);
    EXPECT_EQ(normalised.speed, InferenceSpeed::fast);
  }
}

// Each negative case changes one field from its partner: the effort is dropped, the model differs,
// or the model is missing on one side.
TEST(InferenceSelectionRules, SameChoiceIgnoresSpeedOnly) {
  const auto base = selection("codex", "gpt-5.5", "low");
  auto faster = base;
  faster.speed = InferenceSpeed::fast;
  EXPECT_TRUE(same_content_configuration(base, faster));
  EXPECT_FALSE(same_content_configuration(base, selection("codex", "gpt-5.5")));
  EXPECT_FALSE(same_content_configuration(base, selection("codex", "gpt-5.6", "low")));
  EXPECT_FALSE(
      same_content_configuration(selection("codex", std::nullopt), selection("codex", "gpt-5.5")));
}

TEST(InferenceSelectionRules, OnDeviceDefaults) {
  EXPECT_EQ(default_for(AIKind::recognition), selection("apple", "apple.vision.text-recognition"));
  EXPECT_TRUE(is_apple(default_for(AIKind::summary)));
  // Provider ids compare byte for byte, so a capital letter makes it a different provider.
  EXPECT_FALSE(is_apple(selection("Apple", std::nullopt)));
  // Ties the summary default to the stored default of the records, which is defined separately;
  // changing one alone fails here.
  EXPECT_EQ(default_for(AIKind::summary), records::default_inference_selection());
  EXPECT_EQ(standard_inference_speeds(), std::vector{InferenceSpeed::standard});
}

}  // namespace
}  // namespace pellix::inference
