#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/waker.h"

namespace pellix::runtime {

template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;                     // guarded by mutex
  std::uint64_t version = 0;   // guarded by mutex
  // Counted without the mutex, as copies come and go with every job; the last one to leave
  // takes the waiters under it. A receiver reads it under the mutex where it adds its waker, so
  // one registered before that take is woken by it and one after it sees no sender left.
  std::atomic<std::size_t> senders = 0;
  WakerList waiters;           // guarded by mutex
};
}  // namespace detail

// The sending side of a watched value. Copies are further senders of the same value; when the
// last one goes, receivers waiting for a change are woken and told the value is final.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {
    state_->senders.store(1, std::memory_order_relaxed);
  }
  WatchSender(const WatchSender& other) : state_(other.state_) { add_sender(); }
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(const WatchSender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_sender();
    }
    return *this;
  }
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  void send(T value) {
    modify([&](T& current) {
      current = std::move(value);
      return true;
    });
  }
  // Applies `fn(value&)`; receivers see a change only when it returns true.
  template <class F>
  bool modify(F&& fn) {
    std::vector<std::weak_ptr<Waker>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!std::forward<F>(fn)(state_->value)) return false;
      ++state_->version;
      wake = state_->waiters.take();
    }
    WakerList::wake_all(wake);
    return true;
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  WatchReceiver<T> subscribe() const;

  bool same_as(const WatchSender& other) const { return state_ == other.state_; }

 private:
  // Copies are made only of a live sender, so the count never comes back from zero.
  void add_sender() { state_->senders.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (!state_) return;
    if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::vector<std::weak_ptr<Waker>> wake;
      {
        std::lock_guard lock(state_->mutex);
        wake = state_->waiters.take();
      }
      WakerList::wake_all(wake);
    }
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// The receiving side: remembers the version it last saw, so a change made while it was busy is
// still reported by the next changed().
template <class T>
class WatchReceiver {
 public:
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // The value, marking the current version seen.
  T borrow_and_mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version > seen_;
  }
  bool senders_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders.load(std::memory_order_acquire) == 0;
  }

  // Wakes `waker` on the next change or when the last sender goes (at once when either is
  // already so).
  void add_waker(const std::shared_ptr<Waker>& waker) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->version == seen_ && state_->senders.load(std::memory_order_acquire) > 0) {
        state_->waiters.add(waker);
        return;
      }
    }
    waker->wake();
  }

  // True once the value changed after the version last seen (and marks it seen); false when
  // every sender is gone without a further change.
  asio::awaitable<bool> changed() {
    // Written with one exit and plain loops: g++ 12 miscompiles co_return inside for(;;).
    bool changed = false;
    bool open = true;
    while (!changed && open) {
      {
        std::lock_guard lock(state_->mutex);
        changed = state_->version > seen_;
        if (changed) seen_ = state_->version;
        open = state_->senders.load(std::memory_order_acquire) > 0;
      }
      if (!changed && open) {
        auto waker = Waker::create();
        add_waker(waker);
        co_await waker->wait();
      }
    }
    co_return changed;
  }

  // Returns once `pred(value)` holds, true; false when the senders went first.
  template <class P>
  asio::awaitable<bool> wait_for(P pred) {
    bool holds = pred(borrow_and_mark_seen());
    bool open = true;
    while (!holds && open) {
      open = co_await changed();
      holds = pred(borrow_and_mark_seen());
    }
    co_return holds;
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return WatchReceiver<T>(state_, state_->version);
}

}  // namespace pellix::runtime
