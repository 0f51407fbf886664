/*
 * Passes one permit from holder to waiter. A free permit is taken at once; otherwise lock() queues
 * a ticket and suspends on its waker. A release with waiters queued leaves `locked` true and marks
 * the front ticket granted, so a newcomer cannot slip in before the woken task runs. Wakers are
 * fired after the state's mutex is let go.
 */
#include "runtime/async_mutex.h"

#include <algorithm>
#include <utility>

namespace pellix::runtime {

std::shared_ptr<Waker> AsyncMutex::State::release_locked() {
  if (queue.empty()) {
    locked = false;
    return nullptr;
  }
  auto next = std::move(queue.front());
  queue.pop_front();
  next->granted = true;
  return next->waker;
}

void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  auto state = std::move(state_);
  std::shared_ptr<Waker> next;
  {
    std::lock_guard lock(state->mutex);
    next = state->release_locked();
  }
  if (next) next->wake();
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto ticket = std::make_shared<Ticket>();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->locked) {
      state_->locked = true;
      co_return Guard(state_);
    }
    state_->queue.push_back(ticket);
  }
  // Runs when the waiting task is destroyed before it took the permit.
  struct Abandon {
    std::shared_ptr<State> state;
    std::shared_ptr<Ticket> ticket;
    bool taken = false;
    ~Abandon() {
      if (taken) return;
      std::shared_ptr<Waker> next;
      {
        std::lock_guard lock(state->mutex);
        // A granted ticket has already left the queue and owns the permit, which must go to the
        // next waiter or `locked` would stay true for good. One not granted is erased, so no
        // release picks it.
        if (ticket->granted) {
          next = state->release_locked();
        } else {
          std::erase(state->queue, ticket);
        }
      }
      if (next) next->wake();
    }
  } abandon{state_, ticket};
  co_await ticket->waker->wait();
  abandon.taken = true;
  co_return Guard(state_);
}

}  // namespace pellix::runtime
