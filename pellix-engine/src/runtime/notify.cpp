/*
 * Queues weak references to wakers under one mutex and wakes them after releasing it, so woken
 * code can call back in without deadlock.
 */
#include "runtime/notify.h"

#include <utility>

namespace pellix::runtime {

void Notify::notify_one() {
  std::unique_lock lock(mutex_);
  while (!waiters_.empty()) {
    auto waker = waiters_.front().lock();
    waiters_.pop_front();
    // A waiter that was already woken another way cannot take this notification.
    if (waker && !waker->woken()) {
      lock.unlock();
      waker->wake();
      return;
    }
  }
  // No queued waiter was usable; repeated calls still leave a single permit.
  permit_ = true;
}

void Notify::notify_waiters() {
  std::deque<std::weak_ptr<Waker>> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
  }
  for (auto& waker : waiters) wake_if_alive(waker);
}

void Notify::add_waker(const std::shared_ptr<Waker>& waker) {
  {
    std::lock_guard lock(mutex_);
    if (!std::exchange(permit_, false)) {
      // From 64 entries on, registering first sweeps out expired wakers, so abandoned waits don't
      // pile up while nobody notifies.
      if (waiters_.size() >= 64) {
        std::erase_if(waiters_, [](const std::weak_ptr<Waker>& entry) { return entry.expired(); });
      }
      waiters_.push_back(waker);
      return;
    }
  }
  waker->wake();
}

asio::awaitable<void> Notify::notified() {
  auto waker = Waker::create();
  add_waker(waker);
  co_await waker->wait();
}

}  // namespace pellix::runtime
