/*
 * Checks the registry's rules by building small registries out of fakes and comparing its answers
 * with fixed values. Each test makes its own registry and fakes, so no state passes between tests.
 * A fake normally stands on both sides of its entry, which lets a test see that a lookup reached
 * it through its policy, model list or shutdown count. One test leaves the registry aside and
 * checks how provider failures are worded and which texts count as setup errors.
 */
#include "inference/provider_registry.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>

#include "inference/coded_failure.h"
#include "inference/provider_failure.h"
#include "inference/provider_test_support.h"

namespace pellix::inference {
namespace {

using testing::FakeProvider;

// Makes one fake per id. A refused registration is reported with its text and gives null, which
// the caller would then dereference, so pass only valid, distinct ids.
std::shared_ptr<InferenceRuntime> registry_of(std::vector<std::string> ids) {
  std::vector<ProviderEntry> entries;
  for (auto& id : ids) entries.push_back(FakeProvider::entry(std::make_shared<FakeProvider>(id)));
  auto made = InferenceRuntime::create(std::move(entries));
  EXPECT_TRUE(made) << made.error().text();
  return made ? *made : nullptr;
}

TEST(ProviderRegistry, ProviderIdRuleAcceptsOnlyLowerCaseNamesOfAtMost80Bytes) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The first two rows stand on either side of the length limit; the last one uses each permitted
  // kind of character.
  const Case kCases[] = {
      {std::string(80, 'a'), true}, {std::string(81, 'a'), false}, {"", false},
      {".", false},                 {"..", false},                 {"apple", false},
      {"Codex", false},             {"open code", false},          {"a.b_c-9", true},
  };
  for (const auto& c : kCases) EXPECT_EQ(valid_provider_id(c.id), c.valid) << c.id;
}

// Each case breaks one rule and keeps the others, so the shared error can only come from the rule
// meant: a repeated id, a reserved id, then two sides that disagree.
TEST(ProviderRegistry, RefusesBrokenRegistrations) {
  const auto refused = engine::EngineError::InvalidInput{std::string(kInvalidProviderRegistrationText)};
  auto twice = std::make_shared<FakeProvider>("codex");
  EXPECT_EQ(InferenceRuntime::create({FakeProvider::entry(twice), FakeProvider::entry(twice)}).error(),
            refused);
  EXPECT_EQ(InferenceRuntime::create({FakeProvider::entry(std::make_shared<FakeProvider>("apple"))})
                .error(),
            refused);
  // The two sides of one entry must report one id.
  ProviderEntry mixed{std::make_shared<FakeProvider>("codex"),
                      std::make_shared<FakeProvider>("claude-code")};
  // Both ids are valid by themselves; the refusal comes from comparing "codex", reported by the
  // generator, with "claude-code", reported by the provider.
  EXPECT_EQ(InferenceRuntime::create({mixed}).error(), refused);
}

TEST(ProviderRegistry, LooksUpExactIdsAndNeverTheOnDeviceProvider) {
  auto registry = registry_of({"opencode-go", "codex"});
  const auto missing = unavailable(kProviderNotRegistered);
  EXPECT_EQ(registry->provider("apple").error(), missing);
  EXPECT_EQ(registry->generator("apple").error(), missing);
  // Differs from the registered id only in the case of one letter, so it shows that lookups do not
  // fold case.
  EXPECT_EQ(registry->provider("Codex").error(), missing);
  ASSERT_TRUE(registry->generator("codex"));
  EXPECT_EQ((*registry->provider("codex"))->id(), "codex");
  EXPECT_EQ(missing.text(), "AI unavailable: provider_not_registered");

  // The fake's policy has both flags set, so false here can only be the default given for an id
  // without a provider, and true for "codex" shows that its provider was asked.
  const auto apple = records::InferenceSelection{"apple", std::nullopt, std::nullopt, {}};
  EXPECT_FALSE(registry->policy(apple).runs_during_recording);
  EXPECT_FALSE(registry->policy(apple).second);
  EXPECT_TRUE(registry->policy({"codex", "m", std::nullopt, {}}).runs_during_recording);
}

TEST(ProviderRegistry, SnapshotsListTheOnDeviceProviderThenRegisteredOnesInIdOrder) {
  // The ids are passed out of order on purpose. In byte order "codex" comes before "command-code",
  // because "d" sorts before "m" at the third letter.
  auto registry = registry_of({"opencode-go", "command-code", "codex", "claude-code"});
  std::vector<std::string> ids;
  for (const auto& snapshot : registry->snapshots()) ids.push_back(snapshot.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"apple", "claude-code", "codex", "command-code",
                                           "opencode-go"}));
  EXPECT_EQ(registry->snapshots().front().state, "available");
}

TEST(ProviderRegistry, InputCharactersComeFromTheBuiltInRowTheGeneratorOrTheDefault) {
  auto registry = registry_of({"opencode-go"});
  struct Case {
    records::InferenceSelection selection;
    std::uint32_t characters;
  };
  // The first row gets its number although "apple" is not registered, so it comes from the
  // built-in model row. The fake reports 24000, the same as the default, so the "opencode-go" and
  // "unregistered" rows reach one number by different paths.
  const Case kCases[] = {
      {{"apple", "apple.foundation.system-default", std::nullopt, {}}, 1200},
      {{"codex", "gpt-5.5", std::nullopt, {}}, 24000},
      {{"opencode-go", "unknown-model", std::nullopt, {}}, 24000},
      {{"unregistered", "x", std::nullopt, {}}, 24000},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(registry->input_characters(c.selection), c.characters) << c.selection.provider;
  }
}

TEST(ProviderRegistry, ValidateAsksTheProviderOfARegisteredModel) {
  auto registry = registry_of({"opencode-go"});
  // The fake lists just "fake-model", so this passes its own check and "other" below fails it.
  EXPECT_TRUE(registry->validate({"opencode-go", "fake-model", std::nullopt, {}}));
  EXPECT_EQ(registry->validate({"opencode-go", "other", std::nullopt, {}}).error(),
            analysis_failure(core::AnalysisError::model_unavailable()));
  // The model is bound to a registered provider, and this registry has none of that id, so the
  // check stops at the generator lookup.
  EXPECT_EQ(registry->validate({"claude-code", "claude-sonnet-5", std::nullopt, {}}).error(),
            analysis_failure(unavailable(kProviderNotRegistered)));
  // With no provider to ask, the core rules decide alone: they accept the plain selection and
  // refuse the fast speed.
  EXPECT_TRUE(registry->validate({"apple", std::nullopt, std::nullopt, {}}));
  EXPECT_EQ(registry->validate({"apple", std::nullopt, std::nullopt, records::InferenceSpeed::fast})
                .error(),
            analysis_failure(core::AnalysisError::service_tier_unavailable()));
}

TEST(ProviderFailure, DisplayTextsAndSetupErrors) {
  // The retry time stays out of the text and is read separately.
  EXPECT_EQ(core::AnalysisError::rate_limited(1'700'000'000'000).text(), "provider_rate_limited");
  EXPECT_EQ(core::AnalysisError::rate_limited(5).retry_at_ms(), std::optional<std::uint64_t>(5));
  EXPECT_EQ(coded_failure(kProviderBusy).text(), "AI failed: provider_busy");
  struct Case {
    std::string text;
    bool setup;
  };
  // The prefix matters as well as the code: the authentication code counts when bare or after "AI
  // unavailable: ", but not after "AI failed: ".
  const Case kCases[] = {
      {"provider_authentication_required", true},
      {"AI unavailable: provider_authentication_required", true},
      {"AI unavailable: codex_runtime_missing", true},
      {"AI unavailable: claude_runtime_missing", true},
      {"AI unavailable: adapter_not_registered", false},
      {"AI failed: provider_authentication_required", false},
      {"provider_unavailable", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(is_setup_error(c.text), c.setup) << c.text;
}

TEST(ProviderRegistry, ShutdownReachesEveryProvider) {
  auto first = std::make_shared<FakeProvider>("codex");
  auto second = std::make_shared<FakeProvider>("opencode-go");
  auto registry = *InferenceRuntime::create({FakeProvider::entry(first), FakeProvider::entry(second)});
  asio::io_context context;
  asio::co_spawn(context, registry->shutdown(), asio::detached);
  // Returns once no work is left, so the shutdown has finished before the counts are read. The
  // registry is a local and outlives the run, which the coroutine needs.
  context.run();
  // Exactly one, although the registry holds the fake in both tables, because shutdown goes
  // through one of them.
  EXPECT_EQ(first->shutdowns(), 1);
  EXPECT_EQ(second->shutdowns(), 1);
}

}  // namespace
}  // namespace pellix::inference
