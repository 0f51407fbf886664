#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "runtime/waker.h"

namespace pellix::runtime {

// An asynchronous lock with one permit, handed to waiters in arrival order. A task suspended
// while waiting holds no thread; a waiter destroyed in the queue (its task dropped) passes a
// permit it was just handed on to the next one, so the lock is never lost.
class AsyncMutex {
  struct Ticket {
    std::shared_ptr<Waker> waker = Waker::create();
    bool granted = false;  // guarded by the mutex state's mutex
  };
  struct State {
    std::mutex mutex;
    bool locked = false;                         // guarded by mutex
    std::deque<std::shared_ptr<Ticket>> queue;   // guarded by mutex
    // Requires mutex; hands the permit to the next waiter or frees it. Returns whom to wake.
    std::shared_ptr<Waker> release_locked();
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
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pellix::runtime
