/*
 * Checks how aliases, pins and effort levels turn into listed models, and which selections such a
 * list accepts. The agent's answers are written inline as JSON, so no child process runs. The
 * expected ids and names come from the core model table, so a change to its first rows shows up
 * here.
 */
#include "agents/claude_models.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pellix::inference::claude::models {
namespace {

using Json = nlohmann::json;

// The provider is fixed, so the case with a wrong provider builds its selection by hand.
records::InferenceSelection pick(std::optional<std::string> model,
                                 std::optional<std::string> effort = std::nullopt,
                                 records::InferenceSpeed speed = records::InferenceSpeed::standard) {
  return {"claude-code", std::move(model), std::move(effort), speed};
}

std::vector<std::string> ids(const std::vector<InferenceModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

TEST(ClaudeModels, PinsFollowTheSelectedFamily) {
  struct Case {
    const char* model;
    ModelPins pins;
  };
  // Newest models and haiku leave the default pins alone; an older model moves only its own
  // family's pin, with or without the long-context suffix.
  const Case cases[] = {
      {"claude-sonnet-5", {0, 1, 2}},   {"claude-opus-5", {0, 1, 2}},
      {"claude-fable-5-1", {0, 1, 2}},  {"claude-sonnet-4-6", {3, 1, 2}},
      {"claude-opus-4-8", {0, 4, 2}},   {"claude-fable-5", {0, 1, 5}},
      {"claude-haiku-4-5-20251001", {0, 1, 2}}, {"claude-opus-4-8[1m]", {0, 4, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(ModelPins::for_selection(pick(c.model)), c.pins);
  }
  // A missing model and a model of another provider both give no pins.
  EXPECT_FALSE(ModelPins::for_selection(pick(std::nullopt)));
  EXPECT_FALSE(ModelPins::for_selection(pick("gpt-5.5")));
  const auto defaults = ModelPins{3, 4, 5}.defaults();
  EXPECT_EQ(defaults.sonnet, "claude-sonnet-4-6");
  EXPECT_EQ(defaults.opus, "claude-opus-4-8");
  EXPECT_EQ(defaults.fable, "claude-fable-5");
}

TEST(ClaudeModels, ReadsTheAgentsListUnderThePins) {
  const auto answer = Json::parse(R"({"models":[
      {"value":"sonnet","supportedEffortLevels":["low","high"]},
      {"value":"opus"},
      {"value":"opus[1m]","supportedEffortLevels":["minimal","low","xhigh","max"]},
      {"value":"claude-sonnet-4-6[1m]","supportedEffortLevels":["minimal","low","xhigh","max"]},
      {"value":"haiku","supportedEffortLevels":["low","medium"]},
      {"value":"fable","disabled":true},
      {"value":"sonnet"},
      {"value":"gpt-5.5"},
      {"value":7},
      {"value":"claude-fable-5-1","supportedEffortLevels":["low","medium","high"]}]})");
  // Opus is pinned to the older row while sonnet stays on the newest, so the two aliases show that
  // each follows its own pin.
  const auto listed = discover_models(answer, ModelPins{0, 4, 2});
  ASSERT_TRUE(listed);
  // Ten entries give six models: the disabled one, the repeated "sonnet", the foreign id and the
  // numeric value drop out.
  EXPECT_EQ(ids(*listed),
            (std::vector<std::string>{"claude-sonnet-5", "claude-opus-4-8", "claude-opus-4-8[1m]",
                                      "claude-sonnet-4-6[1m]", "claude-haiku-4-5-20251001",
                                      "claude-fable-5-1"}));
  const auto& m = *listed;
  // "medium" is not among the levels, so the first one kept becomes the default.
  EXPECT_EQ(m[0].default_effort, "low");
  EXPECT_TRUE(m[0].is_default);
  EXPECT_EQ(m[1].name, "Claude Opus 4.8");
  EXPECT_EQ(m[1].default_effort, "");
  EXPECT_EQ(m[2].name, "Claude Opus 4.8 (1M)");
  // "minimal" is no level the engine knows. The next entry reports the same levels but loses
  // "xhigh" as well, because of its row.
  EXPECT_EQ(m[2].efforts, (std::vector<std::string>{"low", "xhigh", "max"}));
  EXPECT_EQ(m[3].efforts, (std::vector<std::string>{"low", "max"}));
  EXPECT_TRUE(m[4].efforts.empty());
  EXPECT_EQ(m[5].default_effort, "medium");
  EXPECT_EQ(m[5].input_modalities, (std::vector<std::string>{"text", "image"}));

  // The same alias gives a different model under each refresh pin set, and merging keeps both in
  // pin order.
  std::vector<InferenceModel> merged;
  merge_models(merged, *discover_models(Json::parse(R"({"models":[{"value":"opus"}]})"), kRefreshPins[0]));
  merge_models(merged, *discover_models(Json::parse(R"({"models":[{"value":"opus"}]})"), kRefreshPins[1]));
  EXPECT_EQ(ids(merged), (std::vector<std::string>{"claude-opus-5", "claude-opus-4-8"}));

  // All 500 entries collapse into one model, yet entry 501 fails the answer: the limit applies
  // before duplicates are removed.
  Json many = {{"models", Json::array()}};
  for (int i = 0; i < 500; ++i) many["models"].push_back({{"value", "opus"}});
  EXPECT_TRUE(discover_models(many, ModelPins{}));
  many["models"].push_back({{"value", "opus"}});
  EXPECT_EQ(discover_models(many, ModelPins{}).error().text(), "AI failed: provider_invalid_models");
  EXPECT_FALSE(discover_models(Json::object(), ModelPins{}));
}

TEST(ClaudeModels, SelectionMustMatchTheListedEntry) {
  // Haiku's "high" is dropped during discovery, so below it is accepted only without an effort.
  const auto listed = *discover_models(
      Json::parse(R"({"models":[{"value":"sonnet","supportedEffortLevels":["low"]},{"value":"haiku","supportedEffortLevels":["high"]}]})"),
      ModelPins{});
  struct Case {
    records::InferenceSelection selection;
    std::string expected;
  };
  // The last case names a listed model but the wrong provider, which shows that the provider is
  // checked before the model. The fast speed case has a valid effort, so it gets as far as the
  // speed check.
  const Case cases[] = {
      {pick("claude-sonnet-5", "low"), "ok"},
      {pick("claude-sonnet-5", "high"), "provider_model_unavailable"},
      {pick("claude-sonnet-5"), "provider_model_unavailable"},
      {pick("claude-haiku-4-5-20251001"), "ok"},
      {pick("claude-haiku-4-5-20251001", "high"), "provider_model_unavailable"},
      {pick("claude-opus-5"), "provider_model_unavailable"},
      {pick("claude-sonnet-5", "low", records::InferenceSpeed::fast), "provider_service_tier_unavailable"},
      {{"codex", "claude-sonnet-5", std::nullopt, records::InferenceSpeed::standard},
       "AI failed: unsupported_provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(records::write_json(c.selection));
    const auto result = validate_selection(c.selection, listed);
    EXPECT_EQ(result ? std::string("ok") : result.error().text(), c.expected);
  }
}

}  // namespace
}  // namespace pellix::inference::claude::models
