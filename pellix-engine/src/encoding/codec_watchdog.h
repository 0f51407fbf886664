#pragma once

// Every call into the UI layer's audio codec runs under a watchdog: the call, the recording's
// cancellation and a deadline race, and a call that loses is cancelled at the codec. A codec that
// does not answer even after its cancel costs the job a bounded grace, never the job itself: the
// guard stops waiting, tells the call's completion it gave the call up, and a late answer lands
// in state nobody reads any more.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/engine_error.h"
#include "jobs/job_functions.h"
#include "media/foreign_audio_codec.h"
#include "runtime/cancellation_token.h"
#include "runtime/completion.h"
#include "runtime/waker.h"

namespace pellix::encoding {

inline constexpr std::string_view kCodecTimeoutText =
    "音声処理が応答しないため停止しました。保存を再試行できます。";

struct CodecDeadlines {
  std::chrono::milliseconds stream{10'000};
  std::chrono::milliseconds assembly{300'000};
  // How long a cancelled call, or a cancel itself, may take to answer before the job gives up
  // on it. Without this bound a codec that ignores cancels would hold its job (and with it the
  // recording slot every other save needs) forever.
  std::chrono::milliseconds grace{2'000};
};

// The deadlines every encoding job starts with; tests shorten them for the whole process.
CodecDeadlines codec_deadlines();
void set_codec_deadlines(CodecDeadlines deadlines);

// Restores the previous deadlines when it goes.
class ScopedCodecDeadlines {
 public:
  explicit ScopedCodecDeadlines(CodecDeadlines deadlines) : previous_(codec_deadlines()) {
    set_codec_deadlines(deadlines);
  }
  ~ScopedCodecDeadlines() { set_codec_deadlines(previous_); }
  ScopedCodecDeadlines(const ScopedCodecDeadlines&) = delete;
  ScopedCodecDeadlines& operator=(const ScopedCodecDeadlines&) = delete;

 private:
  CodecDeadlines previous_;
};

// The assembly deadline for assembly keys, the stream deadline for every other key.
std::chrono::milliseconds deadline_for(std::string_view key, const CodecDeadlines& deadlines);

// What a guarded call needs besides the call itself.
struct CodecGuard {
  asio::any_io_executor executor;
  std::shared_ptr<media::ForeignAudioCodec> codec;
  runtime::CancellationToken cancel;  // the recording's
  CodecDeadlines deadlines;
};

// One pending codec operation: given the completion, it starts the call.
template <class T>
using CodecCall = std::move_only_function<void(media::CodecCompletion<T>)>;

template <class T>
using EngineResult = std::expected<T, engine::EngineError>;

engine::EngineError codec_failure(core::CodecError error);
// Codec Cancelled: what deletion or cancellation of the recording ends any step with.
engine::EngineError codec_cancelled();

namespace detail {

// The meeting point of a call and its waiter. The completion holds it, not the waiting
// coroutine, so an answer that comes after the waiter left is kept here and dropped with it.
template <class T>
struct PendingCall {
  std::mutex mutex;
  std::optional<media::CodecResult<T>> answer;  // guarded by mutex; the first answer only
  std::shared_ptr<runtime::Waker> waiter;       // guarded by mutex
  // Told when the waiter leaves without the answer, so the codec's side can let the call go.
  const std::shared_ptr<runtime::CallAbandonment> abandonment =
      std::make_shared<runtime::CallAbandonment>();

  bool answered() {
    std::lock_guard lock(mutex);
    return answer.has_value();
  }
};

template <class T>
media::CodecCompletion<T> completion_for(std::shared_ptr<PendingCall<T>> pending) {
  auto abandonment = pending->abandonment;
  return media::CodecCompletion<T>(
      [pending = std::move(pending)](media::CodecResult<T> answer) mutable {
        std::shared_ptr<runtime::Waker> waiter;
        {
          std::lock_guard lock(pending->mutex);
          if (!pending->answer) pending->answer.emplace(std::move(answer));
          waiter = pending->waiter;
        }
        if (waiter) waiter->wake();
      },
      std::move(abandonment));
}

// Gives the call up when the waiting scope ends without its answer.
template <class T>
auto abandon_unanswered(const std::shared_ptr<PendingCall<T>>& pending) {
  return runtime::AbandonUnanswered(pending->abandonment, [pending] { return pending->answered(); });
}

enum class WaitEnd : std::uint8_t { kAnswered, kCancelled, kTimedOut };

// Waits for the first of: the answer, the token (when given), the timeout.
template <class T>
asio::awaitable<WaitEnd> wait_answer(PendingCall<T>& pending, const asio::any_io_executor& executor,
                                     const runtime::CancellationToken* token,
                                     std::chrono::milliseconds timeout) {
  auto waker = runtime::Waker::create();
  bool answered = false;
  {
    std::lock_guard lock(pending.mutex);
    answered = pending.answer.has_value();
    if (!answered) pending.waiter = waker;
  }
  if (answered) co_return WaitEnd::kAnswered;
  if (token != nullptr) token->add_waker(waker);
  asio::steady_timer timer(executor, timeout);
  timer.async_wait([waker](const std::error_code&) { waker->wake(); });
  co_await waker->wait();
  timer.cancel();
  WaitEnd end = WaitEnd::kTimedOut;
  {
    std::lock_guard lock(pending.mutex);
    pending.waiter.reset();
    if (pending.answer.has_value()) {
      end = WaitEnd::kAnswered;
    } else if (token != nullptr && token->is_cancelled()) {
      end = WaitEnd::kCancelled;
    }
  }
  co_return end;
}

template <class T>
EngineResult<T> take_answer(PendingCall<T>& pending) {
  std::lock_guard lock(pending.mutex);
  media::CodecResult<T>& answer = *pending.answer;
  if (!answer.has_value()) return std::unexpected(codec_failure(answer.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return EngineResult<T>(std::in_place, std::move(answer.value()));
  }
}

// Cancels `key` at the codec and waits for the cancel's answer, at most the grace. A cancel
// that does not answer in time counts as done: the call it was meant for is given up anyway.
asio::awaitable<EngineResult<void>> cancel_within_grace(const CodecGuard& guard, std::string key);

}  // namespace detail

// Runs one codec call under the watchdog. The call's own answer wins when it comes first (a codec
// error becomes the engine's codec error). When the recording is cancelled or the deadline passes
// first, the request is cancelled at the codec, the call is given the grace to answer (its answer
// is dropped), and the result is Cancelled, or the timeout failure, or the cancel's own error.
// `guard` is borrowed: it must outlive the returned awaitable (keep it in a named local).
template <class T>
asio::awaitable<EngineResult<T>> guard_codec_call(const CodecGuard& guard, std::string key,
                                                  CodecCall<T> call) {
  auto pending = std::make_shared<detail::PendingCall<T>>();
  call(detail::completion_for(pending));
  const auto unanswered = detail::abandon_unanswered(pending);
  const auto timeout = deadline_for(key, guard.deadlines);
  const detail::WaitEnd end =
      co_await detail::wait_answer(*pending, guard.executor, &guard.cancel, timeout);
  if (end == detail::WaitEnd::kAnswered) co_return detail::take_answer(*pending);

  EngineResult<void> cancelled = co_await detail::cancel_within_grace(guard, key);
  // The hung call may still answer; its answer is only waited for within the grace and dropped.
  co_await detail::wait_answer(*pending, guard.executor, nullptr, guard.deadlines.grace);
  if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
  if (end == detail::WaitEnd::kCancelled) {
    co_return std::unexpected(codec_cancelled());
  }
  co_return std::unexpected(
      codec_failure(core::CodecError::failed(std::string(kCodecTimeoutText))));
}

// A codec call that has no request id of its own to cancel (inspecting a file): it races the
// recording's cancellation and `timeout`; a late answer is dropped.
template <class T>
asio::awaitable<EngineResult<T>> bounded_codec_call(const CodecGuard& guard,
                                                    std::chrono::milliseconds timeout,
                                                    CodecCall<T> call) {
  auto pending = std::make_shared<detail::PendingCall<T>>();
  call(detail::completion_for(pending));
  const auto unanswered = detail::abandon_unanswered(pending);
  const detail::WaitEnd end =
      co_await detail::wait_answer(*pending, guard.executor, &guard.cancel, timeout);
  if (end == detail::WaitEnd::kAnswered) co_return detail::take_answer(*pending);
  if (end == detail::WaitEnd::kCancelled) {
    co_return std::unexpected(codec_cancelled());
  }
  co_return std::unexpected(
      codec_failure(core::CodecError::failed(std::string(kCodecTimeoutText))));
}

}  // namespace pellix::encoding
