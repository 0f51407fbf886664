#pragma once

#include <optional>

#include <asio/awaitable.hpp>

#include "runtime/async_rw_lock.h"

namespace pellix::runtime {

// An asynchronous lock with one permit, handed to waiters in arrival order: the reader-writer
// lock used by exclusive holders only. A task suspended while waiting holds no thread; a waiter
// destroyed in the queue (its task dropped) passes a permit it was just handed on to the next
// one, so the lock is never lost.
class AsyncMutex {
 public:
  using Guard = AsyncRwLock::Guard;

  asio::awaitable<Guard> lock() { return lock_.lock(); }
  std::optional<Guard> try_lock() { return lock_.try_lock(); }

 private:
  AsyncRwLock lock_;
};

}  // namespace pellix::runtime
