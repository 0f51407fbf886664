/*
 * Checks budgets, model listing, provider availability and the aligned-translation signature
 * against small hand-made inputs. The listing tests use a minimal record of their own, and the
 * availability tests start from declared_runtime_info() and let the functions change it in place.
 * Several expectations rest on rows of the built-in model table, so a change to that table can
 * fail tests here.
 */
#include "core/inference/model_availability.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/models/model_runtime_info.h"

namespace pellix::inference {
namespace {

// Having just an id is enough, because the listing templates read no other field.
struct ListedModel {
  std::string id;
};

records::InferenceSelection selection(std::string provider, std::optional<std::string> model) {
  return {std::move(provider), std::move(model), std::nullopt, records::InferenceSpeed::standard};
}

// The on-device row answers with 1200 although no generator is passed. "kimi-k3" has no row, so
// the generator's 16000 applies, as it does when no model is named. With neither row nor generator
// the fallback of 24000 remains.
TEST(ModelAvailability, InputBudgetPrefersTheBuiltInRow) {
  const TextGenerationCapabilities generator{"opencode-go", 16000, false};
  const auto codex = codex_capabilities();
  EXPECT_EQ(input_budget(selection("codex", "gpt-5.6"), &codex), 24000u);
  EXPECT_EQ(input_budget(selection("apple", "apple.speech.transcription"), nullptr), 1200u);
  EXPECT_EQ(input_budget(selection("opencode-go", "kimi-k3"), &generator), 16000u);
  EXPECT_EQ(input_budget(selection("opencode-go", std::nullopt), &generator), 16000u);
  EXPECT_EQ(input_budget(selection("nobody", "m"), nullptr), 24000u);
}

TEST(ModelAvailability, CodexCapabilitiesAreFixed) {
  EXPECT_EQ(codex_capabilities(), (TextGenerationCapabilities{"codex", 24000, true}));
}

// Case matters, and an empty list or a selection without a model counts as not listed.
TEST(ModelAvailability, ListingIsExact) {
  const std::vector<ListedModel> models = {{"m0"}, {"m1"}};
  const std::span<const ListedModel> list(models);
  EXPECT_TRUE(model_listed(list, selection("p", "m1")));
  EXPECT_FALSE(model_listed(list, selection("p", "M1")));
  EXPECT_FALSE(model_listed(list, selection("p", std::nullopt)));
  EXPECT_FALSE(model_listed(std::span<const ListedModel>{}, selection("p", "m1")));
}

// "gpt-5.6" and "gpt-5.6-sol" lead to the same Codex row, so they match although the texts differ.
// The row is looked up under the given provider, which is why the same pair fails under
// "opencode-go".
TEST(ModelAvailability, TargetListingFollowsBuiltInAliases) {
  const std::vector<ListedModel> codex = {{"gpt-5.6-sol"}};
  const std::vector<ListedModel> claude = {{"claude-opus-5[1m]"}};
  EXPECT_TRUE(target_model_listed(std::span<const ListedModel>(codex), "codex", "gpt-5.6"));
  EXPECT_TRUE(
      target_model_listed(std::span<const ListedModel>(claude), "claude-code", "claude-opus-5"));
  EXPECT_FALSE(target_model_listed(std::span<const ListedModel>(codex), "codex", "gpt-5.5"));
  EXPECT_FALSE(target_model_listed(std::span<const ListedModel>(codex), "opencode-go", "gpt-5.6"));
}

TEST(ModelAvailability, ProviderStateAndListingDecideTheTarget) {
  using records::AvailabilityState;
  struct Case {
    std::string state;
    bool listed;
    std::optional<std::string> reason;
    AvailabilityState start;
    AvailabilityState expected_state;
    std::optional<std::string> expected_reason;
  };
  // Each row gives the provider state, the listing and the starting reason and state, then the
  // expected outcome. The catalogue reason survives an available provider that does not list the
  // model, but not an expired one, because the provider state is judged first. "other" shows that
  // an ordinary reason is replaced.
  const Case kCases[] = {
      {"available", true, std::nullopt, AvailabilityState::available, AvailabilityState::available,
       std::nullopt},
      {"available", false, "declared_catalogue_missing", AvailabilityState::unsupported,
       AvailabilityState::unsupported, "declared_catalogue_missing"},
      {"available", false, std::nullopt, AvailabilityState::available,
       AvailabilityState::temporarily_unavailable, "provider_model_unavailable"},
      {"available", false, "other", AvailabilityState::available,
       AvailabilityState::temporarily_unavailable, "provider_model_unavailable"},
      {"not_configured", true, std::nullopt, AvailabilityState::available,
       AvailabilityState::needs_setup, "provider_authentication_required"},
      {"expired", false, "declared_catalogue_missing", AvailabilityState::unsupported,
       AvailabilityState::needs_setup, "provider_authentication_required"},
  };
  for (const auto& c : kCases) {
    // A fresh record for each row, since the call changes it in place.
    auto model = models::declared_runtime_info("m");
    model.state = c.start;
    model.reason = c.reason;
    apply_provider_availability(model, c.state, c.listed);
    EXPECT_EQ(model.state, c.expected_state) << c.state << c.listed;
    EXPECT_EQ(model.reason, c.expected_reason) << c.state << c.listed;
  }
}

TEST(ModelAvailability, AlignedTranslationIsAddedOnce) {
  auto model = models::declared_runtime_info("gpt-5.3-codex-spark");
  const auto before = model.signatures.size();
  add_aligned_translation(model, codex_capabilities());
  // The repeated call has to find the signature added by the first and leave the list alone.
  add_aligned_translation(model, codex_capabilities());
  ASSERT_EQ(model.signatures.size(), before + 1);
  EXPECT_EQ(model.signatures.back(),
            (records::CapabilitySignature{records::AIKind::translation,
                                          records::ArtifactContract::ocr_document,
                                          records::ArtifactContract::aligned_translation}));
  // This model already declares the signature, so its count must not grow even on the first call.
  auto full = models::declared_runtime_info("gpt-5.5");
  const auto full_count = full.signatures.size();
  add_aligned_translation(full, codex_capabilities());
  EXPECT_EQ(full.signatures.size(), full_count);
  add_aligned_translation(model, TextGenerationCapabilities{"x", 1, false});
  EXPECT_EQ(model.signatures.size(), before + 1);
}

}  // namespace
}  // namespace pellix::inference
