/*
 * Grants shared and exclusive holds through one queue of tickets. try_acquire() serves the
 * uncontended case; otherwise acquire() queues a ticket and suspends on its waker until a grant, a
 * cancellation or the task's destruction. Releases and withdrawals both end in grant_locked(),
 * which updates the counts on the waiter's behalf before it is woken. Its wakers are collected
 * under the mutex and, on release and withdrawal, fired after it.
 */
#include "runtime/async_rw_lock.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace pellix::runtime {
namespace {

void wake_each(const std::vector<std::shared_ptr<Waker>>& wakers) {
  for (const auto& waker : wakers) waker->wake();
}

}  // namespace

// Stops at the first ticket that cannot be granted. With nothing held and shared, shared,
// exclusive, shared queued, it grants two (`shared` is 2) and stops at the exclusive one; the last
// waits behind it.
std::vector<std::shared_ptr<Waker>> AsyncRwLock::State::grant_locked() {
  std::vector<std::shared_ptr<Waker>> woken;
  while (!queue.empty() && !exclusive) {
    const auto& next = queue.front();
    if (next->exclusive) {
      if (shared != 0) break;
      exclusive = true;
    } else {
      ++shared;
    }
    next->granted = true;
    woken.push_back(next->waker);
    // `next` refers to the queue's own front element, so the pop comes last.
    queue.pop_front();
  }
  return woken;
}

void AsyncRwLock::State::release(bool exclusive_holder) {
  std::vector<std::shared_ptr<Waker>> woken;
  {
    std::lock_guard lock(mutex);
    if (exclusive_holder) {
      exclusive = false;
    } else {
      --shared;
    }
    woken = grant_locked();
  }
  wake_each(woken);
}

std::vector<std::shared_ptr<Waker>> AsyncRwLock::State::withdraw_locked(
    const std::shared_ptr<Ticket>& ticket) {
  if (ticket->granted) {
    if (ticket->exclusive) {
      exclusive = false;
    } else {
      --shared;
    }
  } else {
    std::erase(queue, ticket);
  }
  // A withdrawn exclusive waiter may have been all that kept shared ones behind it waiting.
  return grant_locked();
}

void AsyncRwLock::Guard::unlock() {
  if (!state_) return;
  auto state = std::move(state_);
  state->release(exclusive_);
}

AsyncRwLock::Guard& AsyncRwLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_acquire(bool exclusive) {
  std::lock_guard lock(state_->mutex);
  // Any queued ticket refuses a newcomer, even a shared one that could join the present holders;
  // otherwise a stream of readers could starve a waiting writer.
  if (!state_->queue.empty() || state_->exclusive) return std::nullopt;
  if (exclusive) {
    if (state_->shared != 0) return std::nullopt;
    state_->exclusive = true;
  } else {
    ++state_->shared;
  }
  return Guard(state_, exclusive);
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_lock_shared() { return try_acquire(false); }
std::optional<AsyncRwLock::Guard> AsyncRwLock::try_lock() { return try_acquire(true); }

asio::awaitable<std::optional<AsyncRwLock::Guard>> AsyncRwLock::lock_shared(
    CancellationToken token) {
  return acquire(false, std::move(token));
}

asio::awaitable<std::optional<AsyncRwLock::Guard>> AsyncRwLock::lock(CancellationToken token) {
  return acquire(true, std::move(token));
}

asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::lock() {
  // Without a token only the grant ends the wait.
  co_return std::move(*co_await acquire(true, std::nullopt));
}

asio::awaitable<std::optional<AsyncRwLock::Guard>> AsyncRwLock::acquire(
    bool exclusive, std::optional<CancellationToken> token) {
  if (auto guard = try_acquire(exclusive)) co_return guard;
  auto ticket = std::make_shared<Ticket>();
  ticket->exclusive = exclusive;
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(ticket);
    // Granted meanwhile by a release between the try and the enqueue.
    wake_each(state_->grant_locked());
  }
  // Runs when the waiting task is destroyed, or its wait was cancelled, before it took the lock.
  struct Withdraw {
    std::shared_ptr<State> state;
    std::shared_ptr<Ticket> ticket;
    bool taken = false;
    ~Withdraw() {
      if (taken) return;
      std::vector<std::shared_ptr<Waker>> woken;
      {
        std::lock_guard lock(state->mutex);
        woken = state->withdraw_locked(ticket);
      }
      wake_each(woken);
    }
  };
  Withdraw withdraw{state_, ticket};
  if (token) token->add_waker(ticket->waker);
  co_await ticket->waker->wait();
  bool granted = false;
  std::vector<std::shared_ptr<Waker>> woken;
  {
    std::lock_guard lock(state_->mutex);
    // Grant and cancellation fire the same waker, so waking does not tell which came. The flag,
    // read under the mutex, decides: a grant wins even if the token was cancelled too.
    granted = ticket->granted;
    if (!granted) woken = state_->withdraw_locked(ticket);
    // From here the Guard below owns any grant; a withdrawal by the destructor would release it a
    // second time.
    withdraw.taken = true;
  }
  wake_each(woken);
  if (!granted) co_return std::nullopt;
  co_return Guard(state_, exclusive);
}

}  // namespace pellix::runtime
