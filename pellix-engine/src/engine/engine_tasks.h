#pragma once

// Starting one of the engine's operations without waiting for it: the caller hands over the
// operation's task and a receiver of its result, and no thread of the caller's waits meanwhile.
// The blocking facade calls wait on this, and the binding's futures are settled by it.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <utility>

#include "base/engine_error.h"
#include "engine/engine.h"

namespace pellix::engine {

namespace detail {

// Answers a started task once: with its result, or Closed when its frame goes without finishing
// (a spawn refused at shutdown, or the runtime's teardown).
template <class T, class Done>
class TaskAnswer {
 public:
  explicit TaskAnswer(Done done) : done_(std::move(done)) {}
  TaskAnswer(const TaskAnswer&) = delete;
  TaskAnswer& operator=(const TaskAnswer&) = delete;
  ~TaskAnswer() {
    if (!answered_) closed();
  }
  void set(std::expected<T, EngineError> result) {
    if (std::exchange(answered_, true)) return;
    done_(std::move(result));
  }

 private:
  // Out of line: GCC 12, inlining it into the destructor's callers, reports the value arm of the
  // expected it makes as read uninitialized.
  [[gnu::noinline]] void closed() { set(std::unexpected(EngineError::Closed{})); }

  Done done_;
  bool answered_ = false;
};

template <class T, class Done>
asio::awaitable<void> answered(asio::awaitable<std::expected<T, EngineError>> task,
                               std::unique_ptr<TaskAnswer<T, Done>> answer) {
  answer->set(co_await std::move(task));
}

}  // namespace detail

// Runs `task` as a tracked task of `engine` (a shutdown running meanwhile waits for it instead of
// pulling the runtime from under it) and hands its result to `done(std::expected<T,
// EngineError>)` on the thread that ends it: an engine worker, or the caller's own when the
// engine is already shut down (Closed), or the one tearing the runtime down (Closed). `done`
// runs exactly once and must not block.
template <class T, class Done>
void start_on_engine(Engine& engine, asio::awaitable<std::expected<T, EngineError>> task,
                     Done done) {
  auto answer = std::make_unique<detail::TaskAnswer<T, Done>>(std::move(done));
  // Once shutdown has begun, a caller repeating a call would keep it waiting until the grace
  // ran out.
  if (engine.state()->is_closed()) return;  // the answer says Closed as it goes
  // A refused spawn drops the task's frame, and the answer with it.
  (void)engine.spawn_tracked(detail::answered<T, Done>(std::move(task), std::move(answer)));
}

}  // namespace pellix::engine
