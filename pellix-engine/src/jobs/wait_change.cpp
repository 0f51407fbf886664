/*
 * Suspends a coroutine until one of several events happens, by handing a single waker to each
 * source and awaiting it once. The public waits register the waker with the signal first, then
 * leave the timer and the waiting to a shared helper. They do not report what ended the wait, so
 * the caller has to check its condition again.
 */
#include "jobs/wait_change.h"

#include <memory>

#include <asio/steady_timer.hpp>

#include "runtime/waker.h"

namespace pellix::jobs {

namespace {

// Until `waker`, already registered, is woken or `deadline` passes.
asio::awaitable<void> wait_woken(asio::any_io_executor executor,
                                 const std::shared_ptr<runtime::Waker>& waker,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::optional<asio::steady_timer> timer;
  if (deadline) {
    timer.emplace(executor, *deadline);
    // The error code is ignored because a cancelled timer runs this handler too. Holding the waker
    // by value keeps it alive for that late call, after the wait itself has returned.
    timer->async_wait([waker](const std::error_code&) { waker->wake(); });
  }
  auto woken = waker->wait();
  co_await std::move(woken);
  // Ends a timer that lost the race, so that it does not stay pending until its deadline.
  if (timer) timer->cancel();
}

}  // namespace

asio::awaitable<void> wait_change_or_deadline(
    asio::any_io_executor executor, const WorkSignal& signal, std::uint64_t seen,
    std::optional<std::chrono::steady_clock::time_point> deadline,
    const runtime::CancellationToken* cancel) {
  auto waker = runtime::Waker::create();
  signal.add_waker(seen, waker);
  if (cancel != nullptr) cancel->add_waker(waker);
  co_await wait_woken(std::move(executor), waker, deadline);
}

asio::awaitable<void> wait_news_or_deadline(
    asio::any_io_executor executor, const WorkSignal& signal, std::uint64_t seen_news,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto waker = runtime::Waker::create();
  signal.add_news_waker(seen_news, waker);
  co_await wait_woken(std::move(executor), waker, deadline);
}

}  // namespace pellix::jobs
