/*
 * Runs the dispatch functions on a real runtime against fakes that record cancelled keys, hold
 * generations open or fail on request. The tests follow one call through its possible ends:
 * finished, cancelled before or during the work, failed by its cancel, or left behind after the
 * grace. The rest cover failures passed through, the choice of summary path and the image limits.
 * Tests that cancel mid-flight block on a second thread and wait until the fake holds the
 * generation before they cancel.
 */
#include "inference/generation_dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "inference/native_test_support.h"
#include "inference/provider_failure.h"
#include "inference/provider_test_support.h"
#include "runtime/runtime_test_support.h"

namespace pellix::inference {
namespace {

using runtime::CancellationToken;
using runtime::testing::run_for;
using testing::FakeProvider;

// The default provider is the one the tests expect to find in the registry; another name, such as
// "codex", exercises a failed lookup.
GenerationRequest request(std::string key, std::string provider = "opencode-go") {
  return GenerationRequest{std::move(key), {std::move(provider), "fake-model", std::nullopt, {}},
                           "system", "user", std::nullopt};
}

// Each test gets a fresh runtime and a registry whose single entry is the fake. The runtime is
// declared first, so it is destroyed after the fake and the registry.
class GenerationDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = runtime::Runtime::create(2, 1);
    ASSERT_TRUE(made);
    runtime_ = std::move(*made);
    fake_ = std::make_shared<FakeProvider>();
    registry_ = *InferenceRuntime::create({FakeProvider::entry(fake_)});
  }
  // The outer optional belongs to run_for and the inner expected to the generation, so tests check
  // the outer one before they look at the result or its error.
  std::optional<GenerationResult> text(GenerationRequest r, CancellationToken cancel = {}) {
    return run_for(*runtime_, generate_text(*registry_, std::move(r), nullptr, cancel));
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<FakeProvider> fake_;
  std::shared_ptr<InferenceRuntime> registry_;
};

// A call that finishes by itself skips the cancellation branch, so only the closing cancel of the
// key is recorded.
TEST_F(GenerationDispatchTest, FinishedGenerationIsFollowedByOneCancelOfItsKey) {
  fake_->then_answer("done");
  auto result = text(request("k1"));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->text, "done");
  EXPECT_EQ(fake_->cancelled_keys(), (std::vector<std::string>{"k1"}));
}

// The first cancel comes from the job's cancellation and the second is the closing one after the
// generation has ended. The prepared answer must not replace the Cancelled result.
TEST_F(GenerationDispatchTest, CancelledWhileGeneratingEndsCancelledAfterTwoCancels) {
  fake_->hold_generations(true);
  fake_->then_answer("late");
  CancellationToken cancel;
  auto pending = std::async(std::launch::async, [&] { return text(request("k2"), cancel); });
  // Without this wait the token could be cancelled before the generation starts; the provider
  // would then never be reached and no cancel recorded.
  ASSERT_TRUE(FakeProvider::eventually([&] { return fake_->held() == 1; }));
  cancel.cancel();
  auto result = pending.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), core::AnalysisError::cancelled());
  EXPECT_EQ(fake_->cancelled_keys(), (std::vector<std::string>{"k2", "k2"}));
}

TEST_F(GenerationDispatchTest, CancelledBeforeTheStartNeverReachesTheProvider) {
  CancellationToken cancel;
  cancel.cancel();
  auto result = text(request("k3"), cancel);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), core::AnalysisError::cancelled());
  // The early return comes before the provider lookup, so not even a generation that is cancelled
  // at once may be counted.
  EXPECT_EQ(fake_->generations(), 0u);
}

// The generation succeeds here and only the closing cancel fails, yet the caller must receive that
// failure and not the text.
TEST_F(GenerationDispatchTest, AFailingCancelWinsOverTheGeneratedOutput) {
  fake_->then_answer("done");
  fake_->set_cancel_failure(core::AnalysisError::failed("cancel_broke"));
  auto result = text(request("k4"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), core::AnalysisError::failed("cancel_broke"));
}

// The fake accepts the cancel but keeps its generation held, so the wait for the end runs out. The
// race then returns Cancelled without a second cancel and gives up the unread call.
TEST_F(GenerationDispatchTest, AProviderIgnoringItsCancelIsGivenUpAfterTheGrace) {
  fake_->hold_generations(true, /*cancel_ends=*/false);
  CancellationToken cancel;
  auto call = runtime::Pending<GenerationResult>();
  // What a callee that keeps the call for its answer hears.
  std::atomic<bool> given_up{false};
  call.abandonment()->on_abandoned([&given_up] { given_up = true; });
  // The generation is spawned by hand because generate_text offers no way to shorten the default
  // grace of ten seconds or to reach its Pending.
  auto task = [&]() -> asio::awaitable<GenerationResult> {
    auto executor = co_await asio::this_coro::executor;
    runtime::spawn_into(executor, fake_->generate(request("k5")), call,
                        [](std::string) -> GenerationResult { return {}; });
    auto raced = race_cancellation(call, cancel,
                                   [this]() { return fake_->cancel("k5"); },
                                   std::chrono::milliseconds(50));
    co_return co_await std::move(raced);
  };
  auto pending = std::async(std::launch::async, [&] { return run_for(*runtime_, task()); });
  ASSERT_TRUE(FakeProvider::eventually([&] { return fake_->held() == 1; }));
  cancel.cancel();
  auto result = pending.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), core::AnalysisError::cancelled());
  EXPECT_TRUE(given_up.load());
  // The generation left behind is still held at this point; releasing it lets its task end.
  fake_->release_all();
}

// The failure of the cancel itself is expected here, not Cancelled: race_cancellation returns the
// cancel's error at once and never starts the grace wait for the call.
TEST_F(GenerationDispatchTest, AUiCancelNeverAnsweredInTimeIsGivenUpAndFailsTheCall) {
  // The UI side holds every call it gets; the job is cancelled while its call runs.
  struct Held {
    // Storing the completions keeps both calls open, so neither is answered until the test chooses
    // to.
    engine::AnalysisCompletion<std::string> call;
    engine::AnalysisCompletion<void> cancel;
  };
  struct Case {
    const char* name;
    bool answers_late;
  };
  const Case kCases[] = {{"never answered", false}, {"answered after the limit", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<Held>();
    std::atomic<bool> call_given_up{false};
    std::atomic<bool> cancel_given_up{false};
    auto pending = start_foreign<std::string>([&](engine::AnalysisCompletion<std::string> done) {
      // Registered before the completion is moved into the store, since `done` is not to be used
      // after that.
      done.abandonment()->on_abandoned([&] { call_given_up = true; });
      held->call = std::move(done);
    });
    CancellationToken cancel;
    // Cancelled before the race begins, so the open call is found unfinished and its cancel starts
    // straight away.
    cancel.cancel();
    const auto started = std::chrono::steady_clock::now();
    auto result = run_for(
        *runtime_,
        race_cancellation(pending, cancel,
                          foreign_cancel(
                              [&](engine::AnalysisCompletion<void> done) {
                                done.abandonment()->on_abandoned([&] { cancel_given_up = true; });
                                held->cancel = std::move(done);
                              },
                              std::chrono::milliseconds(50)),
                          std::chrono::milliseconds(50)));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), core::AnalysisError::failed(std::string(kCancelNotAnsweredText)));
    // Five seconds is half the default grace, so this fails if the 50 ms limit passed above is not
    // the one applied.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // Both calls were given up, so the UI side's entries for them could go.
    EXPECT_TRUE(cancel_given_up.load());
    EXPECT_TRUE(call_given_up.load());
    if (c.answers_late) {
      // Late answers land in slots nobody reads any more.
      held->cancel({});
      held->call(std::string("late text"));
      // The race took a copy of this handle, and both share one slot, so the late answer shows up
      // here.
      EXPECT_TRUE(pending.is_done());
    }
  }
}

// Two kinds of failure are covered: one from the provider, whose retry time of 1234 must survive
// the trip, and one from the lookup, where no generation starts.
TEST_F(GenerationDispatchTest, ProviderFailuresComeBackUnchanged) {
  fake_->then_fail(core::AnalysisError::rate_limited(1234));
  auto result = text(request("k6"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error().retry_at_ms(), std::optional<std::uint64_t>(1234));
  auto missing = text(request("k7", "codex"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error(), unavailable(kProviderNotRegistered));
}

// The refusal comes before the request is handed to the provider, so the image path plays no part
// in the result.
TEST_F(GenerationDispatchTest, ImagesNeedAProviderThatTakesThem) {
  fake_->set_accepts_images(false);
  auto result = run_for(*runtime_, generate_from_image(*registry_, {request("k8"), "/tmp/x.png"},
                                                       nullptr, {}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), unavailable(kImageInputNotSupported));
}

// Speech has no summary path, and the on-device binding needs a summarizer. The registered_text
// binding works without one, because it goes through the registry.
TEST_F(GenerationDispatchTest, SummariesGoByTheModelsBinding) {
  NativeProviders without(nullptr, nullptr);
  auto summary = [&](const NativeProviders& natives, records::RuntimeBindingId binding) {
    return run_for(*runtime_, generate_summary(Providers{*registry_, natives},
                                               {request("s1"), binding}, nullptr, {}));
  };
  EXPECT_EQ(summary(without, records::RuntimeBindingId::speech)->error(),
            unavailable("model_capability_not_supported"));
  EXPECT_EQ(summary(without, records::RuntimeBindingId::foundation_models)->error(),
            unavailable(kAppleSummaryUnavailable));

  auto summarizer = std::make_shared<testing::FakeSummarizer>();
  NativeProviders with(summarizer, nullptr);
  auto result = summary(with, records::RuntimeBindingId::foundation_models);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->text, "on-device summary");
  EXPECT_EQ((*result)->usage, std::nullopt);
  // The on-device path ends through the same race, so a finished summary is also followed by one
  // cancel of its key.
  EXPECT_EQ(summarizer->cancels(), (std::vector<std::string>{"s1"}));

  fake_->then_answer("remote summary");
  result = summary(without, records::RuntimeBindingId::registered_text);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->text, "remote summary");
}

// In the second row 50,000,000 becomes 37,500,000 raw bytes, which is above the cap of 33,554,432,
// so the cap is expected. Its side of 0 must come back as no limit. The third row has a provider
// that gives no limits at all.
TEST_F(GenerationDispatchTest, ImageLimitsTurnTheBase64LimitIntoRawBytes) {
  struct Case {
    std::optional<ModelImageLimits> limits;
    std::uint64_t raw;
    std::optional<std::uint32_t> side;
  };
  const Case kCases[] = {
      {ModelImageLimits{10'000'000, 2048}, 7'500'000, 2048},
      {ModelImageLimits{50'000'000, 0}, kMaxImageBytes, std::nullopt},
      {std::nullopt, kMaxImageBytes, std::nullopt},
  };
  for (const auto& c : kCases) {
    fake_->set_image_limits(c.limits);
    auto limits = image_limits(*registry_, request("x").selection);
    EXPECT_EQ(limits.max_raw_bytes, c.raw);
    EXPECT_EQ(limits.max_dimension, c.side);
  }
  // This provider is not in the registry, so the lookup fails and the defaults come back instead
  // of the limits set on the fake.
  auto apple = image_limits(*registry_, {"apple", std::nullopt, std::nullopt, {}});
  EXPECT_EQ(apple.max_raw_bytes, kMaxImageBytes);
  EXPECT_EQ(apple.max_dimension, std::nullopt);
}

}  // namespace
}  // namespace pellix::inference
