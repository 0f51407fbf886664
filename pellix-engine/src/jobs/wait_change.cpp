#include "jobs/wait_change.h"

#include <memory>

#include <asio/steady_timer.hpp>

#include "runtime/waker.h"

namespace pellix::jobs {

asio::awaitable<void> wait_change_or_deadline(
    asio::any_io_executor executor, const WorkSignal& signal, std::uint64_t seen,
    std::optional<std::chrono::steady_clock::time_point> deadline,
    const runtime::CancellationToken* cancel) {
  auto waker = runtime::Waker::create();
  signal.add_waker(seen, waker);
  if (cancel != nullptr) cancel->add_waker(waker);
  std::optional<asio::steady_timer> timer;
  if (deadline) {
    timer.emplace(executor, *deadline);
    timer->async_wait([waker](const std::error_code&) { waker->wake(); });
  }
  auto woken = waker->wait();
  co_await std::move(woken);
  if (timer) timer->cancel();
}

}  // namespace pellix::jobs
