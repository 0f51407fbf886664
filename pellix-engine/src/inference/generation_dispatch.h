#pragma once

// Every AI job that produces text reaches its provider through these calls: the provider's
// generator is looked up, one generation runs, the job's cancellation interrupts it, and the
// provider's output or failure comes back. On-device summaries go to the UI layer's summarizer.
//
// The order of calls is fixed: the generation starts; if the job is cancelled first, the
// provider is asked to cancel the key and the generation is awaited to its end (a provider that
// ignores its cancel is given up on after a grace, so a job never hangs on it); then the key is
// cancelled once more, and a failure of that cancel wins over the generation's result; a job
// cancelled by then ends Cancelled whatever the provider answered. A cancel of the UI layer is
// awaited for a bounded time too: one it never answers fails the call.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "core/errors/analysis_error.h"
#include "inference/foreign_summarizer.h"
#include "inference/generation_provider.h"
#include "inference/inference_target.h"
#include "inference/native_providers.h"
#include "inference/provider_registry.h"
#include "records/planning_enums.h"
#include "runtime/cancellation_token.h"
#include "runtime/pending.h"

namespace pellix::inference {

inline constexpr std::uint64_t kMaxImageBytes = 33'554'432;
// How long a cancelled call may take to end before its job stops waiting for it, and how long the
// UI layer may take to answer a cancel.
inline constexpr std::chrono::milliseconds kCancelGrace{10'000};
// A cancel of the UI layer that got no answer within its limit.
inline constexpr std::string_view kCancelNotAnsweredText = "Cancel was not answered in time";

using CancelResult = std::expected<void, core::AnalysisError>;
// Asks the other side to cancel one request and answers when it has.
using CancelCall = std::function<asio::awaitable<CancelResult>()>;

// Waits for `call` under the job's cancellation with the order of calls above. Used for the
// providers' generations and for every on-device call raced against a job's cancellation.
template <class T>
asio::awaitable<std::expected<T, core::AnalysisError>> race_cancellation(
    runtime::Pending<std::expected<T, core::AnalysisError>> call, runtime::CancellationToken cancel,
    CancelCall cancel_call, std::chrono::milliseconds grace = kCancelGrace);

struct SummaryGeneration {
  GenerationRequest request;
  // The binding of the resolved model: it decides who generates.
  records::RuntimeBindingId binding{};
};

asio::awaitable<GenerationResult> generate_text(const InferenceRuntime& registry,
                                                GenerationRequest request, ProgressSinkPtr progress,
                                                runtime::CancellationToken cancel);
asio::awaitable<GenerationResult> generate_from_image(const InferenceRuntime& registry,
                                                      ImageGenerationRequest request,
                                                      ProgressSinkPtr progress,
                                                      runtime::CancellationToken cancel);
asio::awaitable<GenerationResult> generate_summary(const Providers& providers,
                                                   SummaryGeneration summary,
                                                   ProgressSinkPtr progress,
                                                   runtime::CancellationToken cancel);

struct ImageLimits {
  std::optional<std::uint32_t> max_dimension;
  std::uint64_t max_raw_bytes = kMaxImageBytes;
};
// The largest image the selection's model takes: the provider's Base64 limit as raw bytes (3/4
// of it), at most 32 MiB, and its largest side.
ImageLimits image_limits(const InferenceRuntime& registry,
                         const records::InferenceSelection& selection);

// Waits for a completion-style call of the UI layer: `start(completion)` starts it.
template <class T, class Start>
runtime::Pending<std::expected<T, core::AnalysisError>> start_foreign(Start&& start) {
  runtime::Pending<std::expected<T, core::AnalysisError>> pending;
  std::forward<Start>(start)(pending.completer());
  return pending;
}

// Waits for `call` at most `limit`: true when it has ended.
template <class R>
asio::awaitable<bool> wait_within(const runtime::Pending<R>& call, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto waker = runtime::Waker::create();
  call.add_waker(waker);
  timer.async_wait([waker](const std::error_code&) { waker->wake(); });
  auto woken = waker->wait();
  co_await std::move(woken);
  timer.cancel();
  co_return call.is_done();
}

// The cancel of a completion-style call, as a CancelCall. A UI layer that does not answer it
// within `limit` never holds the caller: the cancel fails with "Cancel was not answered in time"
// and is given up, so the UI side's entry for it goes and a late answer is refused.
template <class Start>
CancelCall foreign_cancel(Start start, std::chrono::milliseconds limit = kCancelGrace) {
  return [start = std::move(start), limit]() mutable -> asio::awaitable<CancelResult> {
    auto pending = start_foreign<void>(start);
    const runtime::AbandonUnanswered unanswered(pending.abandonment(),
                                                [&pending] { return pending.is_done(); });
    auto answered = wait_within(pending, limit);
    if (!co_await std::move(answered)) {
      co_return CancelResult(
          std::unexpected(core::AnalysisError::failed(std::string(kCancelNotAnsweredText))));
    }
    co_return pending.take();
  };
}

// ---- template bodies ---------------------------------------------------------------------------

template <class T>
asio::awaitable<std::expected<T, core::AnalysisError>> race_cancellation(
    runtime::Pending<std::expected<T, core::AnalysisError>> call, runtime::CancellationToken cancel,
    CancelCall cancel_call, std::chrono::milliseconds grace) {
  using Result = std::expected<T, core::AnalysisError>;
  // A call left behind unanswered is given up, so its callee can let it go.
  const runtime::AbandonUnanswered unanswered(call.abandonment(),
                                              [&call] { return call.is_done(); });
  auto first = call.wait_or_cancelled(cancel);
  const bool finished = co_await std::move(first);
  if (!finished) {
    auto cancelling = cancel_call();
    auto cancelled = co_await std::move(cancelling);
    if (!cancelled) co_return Result(std::unexpected(std::move(cancelled.error())));
    // The call is given its grace to end; one that ignores its cancel is left behind.
    auto ended = wait_within(call, grace);
    if (!co_await std::move(ended)) {
      co_return Result(std::unexpected(core::AnalysisError::cancelled()));
    }
  }
  Result held = call.take();
  auto cancelling_again = cancel_call();
  auto again = co_await std::move(cancelling_again);
  if (!again) co_return Result(std::unexpected(std::move(again.error())));
  if (cancel.is_cancelled()) co_return Result(std::unexpected(core::AnalysisError::cancelled()));
  co_return held;
}

}  // namespace pellix::inference
