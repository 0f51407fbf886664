/*
 * Suspends a coroutine until the counter reads zero or the deadline passes, with a fresh one-shot
 * waker each round.
 */
#include "runtime/task_counter.h"

#include <asio/steady_timer.hpp>

namespace pellix::engine {

asio::awaitable<bool> TaskCounter::wait_idle(
    asio::io_context::executor_type executor,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  bool idle = is_idle();
  bool expired = false;
  while (!idle && !expired) {
    auto waker = runtime::Waker::create();
    idle_.add_waker(waker);
    idle = is_idle();
    if (!idle) {
      // Shares the waker with idle_, so whichever fires first ends the wait.
      std::optional<asio::steady_timer> timer;
      if (deadline) {
        timer.emplace(executor, *deadline);
        timer->async_wait([waker](const std::error_code&) { waker->wake(); });
      }
      co_await waker->wait();
      // Tasks may have been added since the notification, so the count decides.
      idle = is_idle();
      expired = deadline && std::chrono::steady_clock::now() >= *deadline;
    }
  }
  co_return idle;
}

}  // namespace pellix::engine
