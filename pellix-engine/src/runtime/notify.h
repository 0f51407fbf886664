#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

#include "runtime/waker.h"

namespace pellix::runtime {

// Wakes tasks waiting for a condition that lives elsewhere. notify_one() wakes the longest
// waiter or, when nobody waits, leaves one permit that the next notified() takes at once;
// notify_waiters() wakes everyone waiting now and leaves nothing behind, so a waiter checks its
// condition, registers (add_waker), checks again and only then waits.
class Notify {
 public:
  void notify_one();
  void notify_waiters();

  asio::awaitable<void> notified();
  // Registers `waker` for the next notify_waiters() or notify_one() (takes a stored permit at once).
  void add_waker(const std::shared_ptr<Waker>& waker);

 private:
  std::mutex mutex_;
  bool permit_ = false;                            // guarded by mutex_
  std::deque<std::weak_ptr<Waker>> waiters_;       // guarded by mutex_
};

}  // namespace pellix::runtime
