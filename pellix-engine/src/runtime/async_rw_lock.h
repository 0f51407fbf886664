#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "runtime/cancellation_token.h"
#include "runtime/waker.h"

namespace pellix::runtime {

// An asynchronous reader-writer lock: many shared holders or one exclusive holder, granted in
// arrival order, so a waiting exclusive holder keeps later shared ones out until it has had its
// turn. A wait ends early when its token is cancelled (no guard then); a waiter destroyed in the
// queue passes on what it was just granted, so the lock is never lost.
class AsyncRwLock {
  struct Ticket {
    std::shared_ptr<Waker> waker = Waker::create();
    bool exclusive = false;
    bool granted = false;  // guarded by the state's mutex
  };
  struct State {
    std::mutex mutex;
    std::size_t shared = 0;                     // guarded by mutex
    bool exclusive = false;                     // guarded by mutex
    std::deque<std::shared_ptr<Ticket>> queue;  // guarded by mutex
    // Requires mutex: grants what the head of the queue may now take; returns whom to wake.
    std::vector<std::shared_ptr<Waker>> grant_locked();
    void release(bool exclusive_holder);
    // Requires mutex: a ticket that gives up its place (or its grant).
    std::vector<std::shared_ptr<Waker>> withdraw_locked(const std::shared_ptr<Ticket>& ticket);
  };

 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock();

   private:
    friend class AsyncRwLock;
    Guard(std::shared_ptr<State> state, bool exclusive)
        : state_(std::move(state)), exclusive_(exclusive) {}
    std::shared_ptr<State> state_;
    bool exclusive_ = false;
  };

  AsyncRwLock() : state_(std::make_shared<State>()) {}

  // None when `token` was cancelled before the lock was granted.
  asio::awaitable<std::optional<Guard>> lock_shared(CancellationToken token);
  asio::awaitable<std::optional<Guard>> lock(CancellationToken token);
  // Waits for the exclusive hold with nothing to cancel the wait but the waiting task's end.
  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock_shared();
  std::optional<Guard> try_lock();

 private:
  // Without a token the wait ends only with the grant or with the waiting task.
  asio::awaitable<std::optional<Guard>> acquire(bool exclusive,
                                                std::optional<CancellationToken> token);
  std::optional<Guard> try_acquire(bool exclusive);

  std::shared_ptr<State> state_;
};

}  // namespace pellix::runtime
