/*
 * Runs declared_executor on selections that bind and on ones that must be refused. The success
 * table checks the normalised selection, the model description and the agent together; the failure
 * table compares the error text, which also shows which step refused.
 */
#include "core/models/executor_binding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pellix::models {
namespace {

using records::AIKind;
using records::RuntimeBindingId;

// Speed is fixed at standard; a test that needs another one changes the returned value.
records::InferenceSelection selection(std::string provider, std::optional<std::string> model,
                                      std::optional<std::string> effort = std::nullopt) {
  return {std::move(provider), std::move(model), std::move(effort),
          records::InferenceSpeed::standard};
}

// The model column is the id after normalisation. Apple without a model gets the recognition
// model, and "gpt-5.6" comes back as "gpt-5.6-sol". "claude-opus-5[1m]" keeps its suffix in the
// id, although the row that gives it the claude group is found without it.
TEST(ExecutorBinding, BindsSelectionsToExecutors) {
  struct Case {
    records::InferenceSelection selection;
    AIKind kind;
    std::string model;
    std::string group;
    RuntimeBindingId binding;
    std::optional<std::string> agent;
  };
  const Case kCases[] = {
      {selection("apple", std::nullopt), AIKind::recognition, "apple.vision.text-recognition",
       "apple", RuntimeBindingId::vision, std::nullopt},
      {selection("codex", "gpt-5.6"), AIKind::translation, "gpt-5.6-sol", "gpt",
       RuntimeBindingId::codex, "codex"},
      // A Codex model without a row is still a Codex model of the gpt group.
      {selection("codex", "gpt-9"), AIKind::summary, "gpt-9", "gpt", RuntimeBindingId::codex,
       "codex"},
      {selection("claude-code", "claude-opus-5[1m]"), AIKind::summary, "claude-opus-5[1m]",
       "claude", RuntimeBindingId::registered_text, "claude-code"},
      {selection("opencode-go", "kimi-k3"), AIKind::summary, "kimi-k3", "unclassified",
       RuntimeBindingId::registered_text, std::nullopt},
      // A Claude model asked of another provider is described without its row.
      {selection("command-code", "claude-sonnet-5"), AIKind::summary, "claude-sonnet-5",
       "unclassified", RuntimeBindingId::registered_text, std::nullopt},
  };
  for (const auto& c : kCases) {
    const auto spec = declared_executor(c.selection, c.kind);
    // The streamed error() is evaluated only when the assertion fails, so it is not called on a
    // result that holds a value.
    ASSERT_TRUE(spec.has_value()) << c.model << ": " << spec.error().text();
    EXPECT_EQ(spec->selection.model, c.model);
    EXPECT_EQ(spec->selection.provider, c.selection.provider);
    EXPECT_EQ(spec->model.id, c.model);
    EXPECT_EQ(spec->model.group, c.group);
    EXPECT_EQ(spec->model.binding, c.binding);
    EXPECT_EQ(spec->agent, c.agent);
  }
}

TEST(ExecutorBinding, RefusesWhatCannotBeBound) {
  struct Case {
    records::InferenceSelection selection;
    std::string error;
  };
  auto fast_apple = selection("apple", std::nullopt);
  fast_apple.speed = records::InferenceSpeed::fast;
  // The first selection passes validation and is refused only by the on-device check. In the
  // second, a missing model is already reported by validation, so the error is not
  // model_not_selected.
  const Case kCases[] = {
      {selection("opencode-go", "apple.speech.transcription"),
       "AI unavailable: model_binding_mismatch"},
      // Validation comes first.
      {selection("opencode-go", std::nullopt), "AI unavailable: invalid_inference_selection"},
      {selection("apple", "apple.foundation.system-default", "high"),
       "AI unavailable: invalid_inference_selection"},
      {fast_apple, "provider_service_tier_unavailable"},
  };
  for (const auto& c : kCases) {
    const auto spec = declared_executor(c.selection, AIKind::summary);
    ASSERT_FALSE(spec.has_value()) << c.error;
    EXPECT_EQ(spec.error().text(), c.error);
  }
}

}  // namespace
}  // namespace pellix::models
