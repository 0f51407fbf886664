/*
 * Runs the target functions against two fake providers and on-device services built per test. The
 * fixture registers both providers; a test then changes a provider's state or model list through
 * the pointers it kept and calls again, and the answer must follow the change, since nothing is
 * stored between calls. executor() shows the target itself, while require_available(),
 * never_runs_reason() and queued_job_readiness() show the judgements made from the same selection.
 * The remaining tests cover the default effort, the end of a wait and the full target list.
 */
#include "inference/inference_target.h"

#include <gtest/gtest.h>

#include "inference/native_test_support.h"
#include "inference/provider_failure.h"
#include "inference/provider_test_support.h"
#include "inference/unrunnable_work.h"

namespace pellix::inference {
namespace {

using records::AIKind;
using records::AnalysisJobState;
using records::AvailabilityState;
using records::InferenceSelection;
using testing::FakeProvider;

// Braces fill the last member with its default value, so no test asks for a special speed. Effort
// is left out unless given, which lets a test tell a filled-in default from a chosen one.
InferenceSelection selection(std::string provider, std::optional<std::string> model,
                             std::optional<std::string> effort = std::nullopt) {
  return InferenceSelection{std::move(provider), std::move(model), std::move(effort), {}};
}

// GoogleTest builds a new fixture for each test, so a state or list set in one test never reaches
// another. Within one test it stays until it is set again.
class InferenceTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codex_ = std::make_shared<FakeProvider>("codex");
    // Without a declared catalogue, a model the provider does not list reads as
    // "provider_model_unavailable". The second provider keeps the fake's own setting, and an
    // unknown model there gives "declared_catalogue_missing".
    codex_->set_declares_catalogue(false);
    // Only the first model has a default effort. The second is listed as "gpt-5.6" but resolves
    // and is listed as "gpt-5.6-sol", so it covers the alias cases.
    codex_->set_models({FakeProvider::model("gpt-5.5", "medium"), FakeProvider::model("gpt-5.6")});
    go_ = std::make_shared<FakeProvider>("opencode-go");
    registry_ = *InferenceRuntime::create({FakeProvider::entry(codex_), FakeProvider::entry(go_)});
  }
  // Providers holds references, not copies, so the result must not outlive the fixture.
  Providers providers() const { return Providers{*registry_, natives_}; }

  std::shared_ptr<FakeProvider> codex_;
  std::shared_ptr<FakeProvider> go_;
  std::shared_ptr<InferenceRuntime> registry_;
  // Two null callbacks stand for a device with nothing handed over. Tests that need an on-device
  // engine build their own NativeProviders.
  NativeProviders natives_{nullptr, nullptr};
};

// The last case fixes the order of the checks: for a signed-out provider the missing sign-in is
// reported even when the model is not listed either, as setup has to come first.
TEST_F(InferenceTargetTest, ProviderBackedModelsTakeTheirProvidersState) {
  struct Case {
    const char* name;
    std::string provider_state;
    InferenceSelection selection;
    AvailabilityState state;
    std::optional<std::string> reason;
  };
  const Case kCases[] = {
      {"listed, available", "available", selection("codex", "gpt-5.5"), AvailabilityState::available,
       std::nullopt},
      {"the row of a listed alias", "available", selection("codex", "gpt-5.6-sol"),
       AvailabilityState::available, std::nullopt},
      {"unlisted, available", "available", selection("codex", "gpt-5.6-terra"),
       AvailabilityState::temporarily_unavailable, "provider_model_unavailable"},
      {"listed, signed out", "not_configured", selection("codex", "gpt-5.5"),
       AvailabilityState::needs_setup, "provider_authentication_required"},
      {"unlisted, signed out", "not_configured", selection("codex", "gpt-5.6-terra"),
       AvailabilityState::needs_setup, "provider_authentication_required"},
  };
  for (const auto& c : kCases) {
    // The cases share one provider, so each has to set its state before it resolves.
    codex_->set_state(c.provider_state);
    auto target = executor(providers(), c.selection, AIKind::summary);
    ASSERT_TRUE(target) << c.name << ": " << target.error().text();
    EXPECT_EQ(target->model.state, c.state) << c.name;
    EXPECT_EQ(target->model.reason, c.reason) << c.name;
    EXPECT_EQ(target->model.runtime_version, "fake-runtime-1") << c.name;
    EXPECT_EQ(target->model.capabilities.audio_input, records::Support::unsupported) << c.name;
  }
}

TEST_F(InferenceTargetTest, DeclaredCatalogueWithoutTheModelIsUnsupported) {
  // An empty list does not matter here: the reason comes from the declared catalogue. Resolution
  // still succeeds, and the model's state carries the refusal.
  go_->set_models({});
  auto target = executor(providers(), selection("opencode-go", "unknown"), AIKind::summary);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->model.state, AvailabilityState::unsupported);
  EXPECT_EQ(target->model.reason, "declared_catalogue_missing");
}

TEST_F(InferenceTargetTest, RuntimeCatalogueModelsGainAlignedTranslationAndImageSignatures) {
  codex_->set_models({FakeProvider::model("new-model")});
  auto target = executor(providers(), selection("codex", "new-model"), AIKind::summary);
  ASSERT_TRUE(target);
  const auto& signatures = target->model.signatures;
  // Compares the whole triple of kind, input and output, so a signature with the right kind but
  // another contract does not count.
  auto has = [&](AIKind op, records::ArtifactContract in, records::ArtifactContract out) {
    return std::find(signatures.begin(), signatures.end(),
                     records::CapabilitySignature{op, in, out}) != signatures.end();
  };
  using records::ArtifactContract;
  EXPECT_TRUE(has(AIKind::translation, ArtifactContract::ocr_document,
                  ArtifactContract::aligned_translation));
  EXPECT_TRUE(has(AIKind::summary, ArtifactContract::image, ArtifactContract::summary));
  EXPECT_TRUE(has(AIKind::summary, ArtifactContract::text_document, ArtifactContract::summary));
  EXPECT_EQ(target->model.capabilities.structured_generation, records::Support::supported);
}

TEST_F(InferenceTargetTest, UnregisteredProviderFailsResolution) {
  auto target = executor(providers(), selection("claude-code", "claude-sonnet-5"), AIKind::summary);
  EXPECT_EQ(target.error(), analysis_failure(unavailable(kProviderNotRegistered)));
  // Resolution failures give no reason: the failure shows where the work runs.
  EXPECT_EQ(require_available(providers(), selection("claude-code", "claude-sonnet-5"),
                              AIKind::summary),
            std::nullopt);
}

TEST_F(InferenceTargetTest, OnDeviceModelsNeedTheirCallbackAndTakeTheReportedCapability) {
  const auto summary = selection("apple", std::nullopt);
  // With no callback the target still resolves, but as unsupported. Once a summarizer is handed
  // over below, the state it reports is taken instead.
  auto target = executor(providers(), summary, AIKind::summary);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->model.state, AvailabilityState::unsupported);
  EXPECT_EQ(target->model.reason, "adapter_not_registered");

  NativeProviders natives(std::make_shared<testing::FakeSummarizer>(), nullptr);
  ASSERT_TRUE(natives.set_capabilities(
      {records::AICapability{AIKind::summary, AvailabilityState::needs_setup, "assets_missing"}}));
  target = executor(Providers{*registry_, natives}, summary, AIKind::summary);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->model.state, AvailabilityState::needs_setup);
  EXPECT_EQ(require_available(Providers{*registry_, natives}, summary, AIKind::summary),
            "assets_missing");
}

// What no setup can change here (no on-device engine of the kind, no callback handed over) is
// never run; what the device may still get ready waits for it.
TEST_F(InferenceTargetTest, OnDeviceWorkThatCanNeverRunIsToldApartFromWorkThatWaits) {
  using Verdict = QueuedJobReadiness::Verdict;
  struct Case {
    const char* name;
    // None means that set_capabilities() is not called at all, which leaves the work free to run.
    std::optional<AvailabilityState> reported;
    std::optional<std::string> never;
    Verdict verdict;
  };
  // The "unsupported" case shows that the two answers are separate: never_runs_reason() gives the
  // reported reason, while queued_job_readiness() still says awaits_setup. For the two states that
  // may pass, only the second holds the job back.
  const Case kCases[] = {
      {"no capability reported", std::nullopt, std::nullopt, Verdict::runs},
      {"unsupported", AvailabilityState::unsupported, "why", Verdict::awaits_setup},
      {"needs setup", AvailabilityState::needs_setup, std::nullopt, Verdict::awaits_setup},
      {"not yet", AvailabilityState::temporarily_unavailable, std::nullopt, Verdict::awaits_setup},
  };
  const auto summary = selection("apple", std::nullopt);
  for (const Case& c : kCases) {
    // Built anew for each case, so a capability reported in one does not carry over to the next.
    NativeProviders natives(std::make_shared<testing::FakeSummarizer>(), nullptr);
    if (c.reported) {
      ASSERT_TRUE(natives.set_capabilities({records::AICapability{AIKind::summary, *c.reported, "why"}}));
    }
    const Providers with{*registry_, natives};
    EXPECT_EQ(never_runs_reason(with, summary, AIKind::summary), c.never) << c.name;
    EXPECT_EQ(queued_job_readiness(with, summary, AIKind::summary).verdict, c.verdict) << c.name;
  }
  // Without the callback at all the work has nowhere to run.
  EXPECT_EQ(never_runs_reason(providers(), summary, AIKind::summary), "adapter_not_registered");
  // A provider's model missing from its list is not final: its next list may bring it.
  codex_->set_models({FakeProvider::model("other-model")});
  const auto pick = selection("codex", "gpt-5.5");
  EXPECT_EQ(never_runs_reason(providers(), pick, AIKind::translation), std::nullopt);
  EXPECT_EQ(queued_job_readiness(providers(), pick, AIKind::translation).verdict,
            Verdict::awaits_setup);
}

TEST_F(InferenceTargetTest, RequireAvailableNamesProviderUnavailableWithoutAReason) {
  NativeProviders natives(std::make_shared<testing::FakeSummarizer>(), nullptr);
  // The capability is reported without a reason, so require_available() has to supply its general
  // one; an empty answer would read as "can be used".
  ASSERT_TRUE(natives.set_capabilities(
      {records::AICapability{AIKind::summary, AvailabilityState::temporarily_unavailable, {}}}));
  EXPECT_EQ(require_available(Providers{*registry_, natives}, selection("apple", std::nullopt),
                              AIKind::summary),
            "provider_unavailable");
  EXPECT_EQ(require_available(providers(), selection("codex", "gpt-5.5"), AIKind::summary),
            std::nullopt);
}

// A provider that has reported no model leaves its jobs undecided; the verdict rests on the one
// list the target was read from, also when models arrive right after that read.
TEST_F(InferenceTargetTest, AJobIsUndecidedWhileTheListItWasJudgedOnWasEmpty) {
  using Verdict = QueuedJobReadiness::Verdict;
  const auto pick = selection("codex", "gpt-5.5");
  codex_->set_models({});
  EXPECT_EQ(queued_job_readiness(providers(), pick, AIKind::translation).verdict, Verdict::undecided);
  // The next read still sees the empty list, and the model arrives just after it. Code that read
  // the list a second time to decide would find a model there and no longer answer undecided. The
  // call after that sees the new list and lets the job run.
  codex_->set_models_after_next_read({FakeProvider::model("gpt-5.5")});
  const auto racing = queued_job_readiness(providers(), pick, AIKind::translation);
  EXPECT_EQ(racing.verdict, Verdict::undecided) << racing.reason;
  EXPECT_EQ(queued_job_readiness(providers(), pick, AIKind::translation).verdict, Verdict::runs);
  // A list that is not empty is evidence: the same missing model now parks the job with a reason.
  codex_->set_models({FakeProvider::model("other-model")});
  const auto unlisted = queued_job_readiness(providers(), pick, AIKind::translation);
  EXPECT_EQ(unlisted.verdict, Verdict::awaits_setup);
  EXPECT_EQ(unlisted.reason, "provider_model_unavailable");
}

TEST_F(InferenceTargetTest, DefaultModelFillsTheListedDefaultEffort) {
  EXPECT_EQ(resolve_default_model(*registry_, selection("codex", "gpt-5.5")).effort, "medium");
  EXPECT_EQ(resolve_default_model(*registry_, selection("codex", "gpt-5.5", "high")).effort, "high");
  // A model that is not listed has no known default, so the effort stays empty, as it does without
  // a model.
  EXPECT_EQ(resolve_default_model(*registry_, selection("codex", "other")).effort, std::nullopt);
  EXPECT_EQ(resolve_default_model(*registry_, selection("codex", std::nullopt)).effort, std::nullopt);
  // No such provider is registered, so the selection must come back unchanged and not as a
  // failure.
  const auto apple = selection("apple", "apple.foundation.system-default");
  EXPECT_EQ(resolve_default_model(*registry_, apple), apple);
}

TEST_F(InferenceTargetTest, WaitConditionFollowsRetryTimeAndSetupErrors) {
  const std::uint64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::string provider_state;
    AnalysisJobState state;
    std::optional<std::uint64_t> retry_at_ms;
    std::optional<std::string> error;
    bool met;
  };
  // The retry time is inclusive: now is met, now + 1 is not. Of the two setup failures, the one
  // starting "AI unavailable:" allows another try, while "AI failed:" does not, although its
  // reason is the one used for a missing sign-in. The queued case is met even when signed out,
  // because only the two waiting states are held back.
  const Case kCases[] = {
      {"retry time now", "available", AnalysisJobState::WaitingForProvider, now, "provider_rate_limited", true},
      {"retry time later", "available", AnalysisJobState::WaitingForProvider, now + 1, {}, false},
      {"no retry time", "available", AnalysisJobState::WaitingForProvider, {}, {}, false},
      {"setup, no error", "available", AnalysisJobState::AwaitingSetup, {}, {}, true},
      {"setup, sign-in", "available", AnalysisJobState::AwaitingSetup, {},
       "AI unavailable: codex_runtime_missing", true},
      {"setup, other failure", "available", AnalysisJobState::AwaitingSetup, {},
       "AI failed: provider_authentication_required", false},
      {"setup, signed out", "not_configured", AnalysisJobState::AwaitingSetup, {}, {}, false},
      {"queued", "not_configured", AnalysisJobState::Queued, {}, {}, true},
  };
  for (const auto& c : kCases) {
    codex_->set_state(c.provider_state);
    EXPECT_EQ(wait_condition_met(*registry_, "codex", c.state, c.retry_at_ms, c.error, now), c.met)
        << c.name;
  }
  // An unregistered provider never reports "available", so a job awaiting its setup keeps waiting.
  EXPECT_FALSE(wait_condition_met(*registry_, "apple", AnalysisJobState::AwaitingSetup, {}, {}, now));
}

TEST_F(InferenceTargetTest, TargetsListOnDeviceModelsFirstThenEachProvidersModels) {
  auto targets = inference_targets(providers());
  ASSERT_TRUE(targets) << targets.error().text();
  std::vector<std::string> ids;
  for (const auto& target : *targets) ids.push_back(target.provider_id + "/" + target.model.id);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "apple/apple.vision.text-recognition", "apple/apple.speech.transcription",
                     "apple/apple.translation.system-default",
                     "apple/apple.foundation.system-default", "codex/gpt-5.5",
                     "codex/gpt-5.6-sol", "opencode-go/fake-model"}));
  // Index 4 is the first provider-backed target, right after the four on-device ones.
  EXPECT_EQ((*targets)[4].default_effort, "medium");
  EXPECT_TRUE((*targets)[0].is_default);
}

}  // namespace
}  // namespace pellix::inference
