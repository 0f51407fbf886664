/*
 * Keeps the process-wide codec deadlines behind a mutex, picks one by key, wraps codec errors as
 * engine errors, and cancels a codec request with a bounded wait. Deadlines are handed out as
 * copies, so a later change does not reach a guard that already holds its own.
 */
#include "encoding/codec_watchdog.h"

#include "jobs/job_functions.h"

namespace pellix::encoding {

namespace {

std::mutex deadlines_mutex;
CodecDeadlines current_deadlines;  // guarded by deadlines_mutex

}  // namespace

CodecDeadlines codec_deadlines() {
  std::lock_guard lock(deadlines_mutex);
  return current_deadlines;
}

void set_codec_deadlines(CodecDeadlines deadlines) {
  std::lock_guard lock(deadlines_mutex);
  current_deadlines = deadlines;
}

std::chrono::milliseconds deadline_for(std::string_view key, const CodecDeadlines& deadlines) {
  return jobs::is_assemble_key(key) ? deadlines.assembly : deadlines.stream;
}

engine::EngineError codec_failure(core::CodecError error) {
  return engine::EngineError::Codec{std::move(error)};
}

engine::EngineError codec_cancelled() { return codec_failure(core::CodecError::cancelled()); }

namespace detail {

asio::awaitable<EngineResult<void>> cancel_within_grace(const CodecGuard& guard, std::string key) {
  auto pending = std::make_shared<PendingCall<void>>();
  guard.codec->cancel(std::move(key), completion_for(pending));
  const auto unanswered = abandon_unanswered(pending);
  // No token is passed: the recording may already be cancelled, which would end this wait before
  // the codec could answer.
  const WaitEnd end =
      co_await wait_answer(*pending, guard.executor, nullptr, guard.deadlines.grace);
  if (end != WaitEnd::kAnswered) co_return EngineResult<void>{};
  co_return take_answer(*pending);
}

}  // namespace detail

}  // namespace pellix::encoding
