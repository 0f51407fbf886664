/*
 * Pins both model catalogues to known values: row counts and order, the outcome of resolving a
 * selection, list entries, runtime descriptions, image limits and one-time parsing. Two shared
 * helpers build a selection and turn a resolution into text, so a refusal is compared as one
 * string. Listed, refused and unlisted ids are mixed because the descriptive lookups still answer
 * for ids that resolution refuses. A change to a catalogue document has to be matched by the
 * counts and row ranges here.
 */
#include "inference/model_catalogues.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pellix::inference {
namespace {

using core::AnalysisError;
using records::InferenceSelection;
using records::InferenceSpeed;
using records::Support;

InferenceSelection pick(std::string provider, std::string model,
                        std::optional<std::string> effort = std::nullopt,
                        InferenceSpeed speed = InferenceSpeed::standard) {
  return {std::move(provider), std::move(model), std::move(effort), speed};
}

// The error text a resolution gives, or "ok".
template <class Result>
std::string outcome(const Result& result) {
  // Needs no more than a truth test and error().text(), so one helper serves both services
  // although their entries differ in type.
  return result ? "ok" : result.error().text();
}

TEST(ModelCatalogues, ListsEveryModelInDocumentOrder) {
  EXPECT_EQ(opencode_go::catalogue().models.size(), 37u);
  EXPECT_EQ(command_code::catalogue().models.size(), 69u);
  for (std::size_t i = 0; i < opencode_go::catalogue().models.size(); ++i) {
    // The enumeration value doubles as the row index, so a row inserted or moved in the document
    // without the same change to the enumeration fails from that row on.
    EXPECT_EQ(static_cast<std::size_t>(opencode_go::catalogue().models[i].id), i);
  }
  for (std::size_t i = 0; i < command_code::catalogue().models.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(command_code::catalogue().models[i].id), i);
  }
  const auto& rows = command_code::catalogue().models;
  // The flags follow row ranges: rows 0 to 7 speak messages with structured output, rows 8 to 14
  // speak chat with structured output and a completion token limit, and rows 15 to 68 speak chat
  // with neither. Row 2 alone has automatic tool choice. Inserting a row above 15 shifts these
  // bounds.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].protocol, i <= 7 ? records::Protocol::messages : records::Protocol::chat);
    EXPECT_EQ(rows[i].structured, i <= 14);
    EXPECT_EQ(rows[i].completion_token_limit, i >= 8 && i <= 14);
    EXPECT_EQ(rows[i].automatic_tool_choice, i == 2);
    EXPECT_TRUE(rows[i].efforts.empty());
  }
}

TEST(ModelCatalogues, ResolvesSelectionsInOrderOfTheirChecks) {
  struct Case {
    InferenceSelection selection;
    bool go;
    std::string expected;
  };
  // The refusals show which check comes first. An unlisted model at fast speed gives the service
  // tier error, so speed is checked before the model is looked up. glm-5.3 is listed, yet naming
  // the other service as its provider refuses it. hy3-preview is listed too, but its protocol
  // check fails with the same text an unlisted id gets.
  const Case cases[] = {
      {pick("opencode-go", "glm-5.3", "high"), true, "ok"},
      {pick("opencode-go", "glm-5.3", "medium"), true, "AI unavailable: provider_effort_unavailable"},
      {pick("opencode-go", "glm-5.1"), true, "ok"},
      {pick("opencode-go", "hy3-preview"), true, "provider_model_unavailable"},
      {pick("opencode-go", "no-such-model"), true, "provider_model_unavailable"},
      {pick("opencode-go", "no-such-model", std::nullopt, InferenceSpeed::fast), true,
       "provider_service_tier_unavailable"},
      {pick("opencode-go", "glm-5.3", std::nullopt, InferenceSpeed::fast), true,
       "provider_service_tier_unavailable"},
      {pick("command-code", "glm-5.3"), true, "provider_model_unavailable"},
      {{"opencode-go", std::nullopt, std::nullopt, InferenceSpeed::standard}, true,
       "AI unavailable: invalid_inference_selection"},
      {pick("command-code", "Qwen/Qwen3.8-Max"), false, "ok"},
      {pick("command-code", "qwen/qwen3.8-max"), false, "provider_model_unavailable"},
      {pick("command-code", "claude-sonnet-5", "high"), false,
       "AI unavailable: provider_effort_unavailable"},
      {pick("command-code", "claude-sonnet-5", std::nullopt, InferenceSpeed::fast), false,
       "provider_service_tier_unavailable"},
      {pick("opencode-go", "claude-sonnet-5"), false, "provider_model_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(records::write_json(c.selection));
    if (c.go) {
      EXPECT_EQ(outcome(opencode_go::resolve_model(c.selection)), c.expected);
    } else {
      EXPECT_EQ(outcome(command_code::resolve_model(c.selection)), c.expected);
    }
  }
}

TEST(ModelCatalogues, ListEntriesCarryDefaultsAndModalities) {
  struct Case {
    std::string id;
    std::optional<std::string> default_effort;
    bool is_default;
    std::vector<std::string> modalities;
  };
  const Case cases[] = {
      {"deepseek-v4-flash", "low", false, {"text"}},
      {"deepseek-v4.1-flash", "high", false, {"text", "image"}},
      {"glm-5.1", std::nullopt, false, {"text"}},
      {"glm-5.3-flash", "low", true, {"text", "image"}},
      {"unlisted", std::nullopt, false, {"text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto model = opencode_go::inference_model(c.id);
    EXPECT_EQ(model.id, c.id);
    EXPECT_EQ(model.default_effort, c.default_effort);
    EXPECT_EQ(model.is_default, c.is_default);
    EXPECT_EQ(model.input_modalities, c.modalities);
    EXPECT_EQ(model.supported_speeds, std::vector{InferenceSpeed::standard});
  }
  EXPECT_EQ(opencode_go::inference_model("hy3-preview").name, "hy3-preview");
  EXPECT_EQ(opencode_go::inference_model("unlisted").name, "unlisted");
  EXPECT_FALSE(command_code::inference_model("gpt-5.6-sol").is_default);
  EXPECT_EQ(command_code::models().size(), 69u);
  EXPECT_EQ(opencode_go::models().front().name, "MiniMax-M3");
}

// Capabilities of an unlisted id are unknown rather than unsupported, as there is no entry to read
// them from; glm-5.1 has an entry, so its missing features are reported as unsupported.
TEST(ModelCatalogues, DescribesUsableAndUnusableModels) {
  const auto hy3 = opencode_go::model_runtime_info("hy3-preview");
  EXPECT_EQ(hy3.state, records::AvailabilityState::unsupported);
  EXPECT_EQ(hy3.reason, "provider_model_transport_unverified");
  EXPECT_EQ(hy3.name, "hy3-preview");

  const auto unlisted = command_code::model_runtime_info("x/unlisted");
  EXPECT_EQ(unlisted.id, "x/unlisted");
  EXPECT_EQ(unlisted.name, "x/unlisted");
  EXPECT_EQ(unlisted.group, "command-code");
  EXPECT_EQ(unlisted.capabilities.structured_generation, Support::unknown);
  EXPECT_EQ(unlisted.capabilities.reasoning_control, Support::unknown);

  const auto flash = opencode_go::model_runtime_info("glm-5.3-flash");
  EXPECT_EQ(flash.name, "GLM-5.3-Flash");
  EXPECT_EQ(flash.group, "opencode-go");
  EXPECT_EQ(flash.runtime_version, "opencode-go-api-v1");
  EXPECT_EQ(flash.binding, records::RuntimeBindingId::registered_text);
  EXPECT_EQ(flash.catalog_version, 7u);
  EXPECT_EQ(flash.state, records::AvailabilityState::available);
  EXPECT_EQ(flash.capabilities.image_input, Support::supported);
  EXPECT_EQ(flash.capabilities.structured_generation, Support::supported);
  EXPECT_EQ(flash.capabilities.reasoning_control, Support::supported);
  EXPECT_EQ(flash.capabilities.streaming_text, Support::supported);
  const auto n = flash.signatures.size();
  // The indexes count back from the end because these signatures come last, whatever precedes
  // them. With n equal to 2, n - 3 would wrap round to a huge unsigned index, so the assertion
  // ends the test first.
  ASSERT_GE(n, 3u);
  EXPECT_EQ(flash.signatures[n - 3].output, records::ArtifactContract::aligned_translation);
  EXPECT_EQ(flash.signatures[n - 2].output, records::ArtifactContract::plain_translation);
  EXPECT_EQ(flash.signatures[n - 1].operation, records::AIKind::summary);

  const auto glm51 = opencode_go::model_runtime_info("glm-5.1");
  EXPECT_EQ(glm51.capabilities.reasoning_control, Support::unsupported);
  EXPECT_EQ(glm51.capabilities.image_input, Support::unsupported);
}

TEST(ModelCatalogues, ImageLimitsComeFromTheEntryWhateverItsProtocol) {
  // hy3-preview cannot be resolved, yet its limits are still returned; an id without an entry
  // gives none.
  EXPECT_EQ(opencode_go::image_limits("hy3-preview"), (ModelImageLimits{5242880, 2000}));
  EXPECT_EQ(command_code::image_limits("nope"), std::nullopt);
  EXPECT_EQ(opencode_go::model_from_id("glm-5.3"), records::GoModel::Glm5_3);
  EXPECT_EQ(opencode_go::model_from_id("GLM-5.3"), std::nullopt);
}

TEST(ModelCatalogues, ConcurrentFirstUsesSeeOneList) {
  std::vector<std::thread> threads;
  // The eight slots exist before the threads start, so each thread writes its own element without
  // a lock. Joining makes those writes visible here, and equal addresses then show that all
  // threads got one object.
  std::vector<const records::CommandCodeCatalogue*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &command_code::catalogue(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, seen.front());
}

}  // namespace
}  // namespace pellix::inference
