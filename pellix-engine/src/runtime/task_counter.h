#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "runtime/notify.h"

namespace pellix::engine {

// The count of tracked background tasks, and a notification when it reaches zero.
class TaskCounter {
 public:
  void add() { count_.fetch_add(1, std::memory_order_acq_rel); }
  void done() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) idle_.notify_waiters();
  }
  bool is_idle() const { return count_.load(std::memory_order_acquire) == 0; }
  std::uint64_t count() const { return count_.load(std::memory_order_acquire); }

  // Returns true once the count is 0; false when `deadline` passed first. It checks, registers
  // for the notification, checks again and only then waits, so a task ending in between is not
  // missed.
  asio::awaitable<bool> wait_idle(asio::io_context::executor_type executor,
                                  std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  std::atomic<std::uint64_t> count_{0};
  runtime::Notify idle_;
};

}  // namespace pellix::engine
