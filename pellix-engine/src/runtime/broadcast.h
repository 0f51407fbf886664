#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "runtime/waker.h"

namespace pellix::runtime {

// What one receive found.
enum class BroadcastStatus {
  kReceived,  // the next value was copied out
  kLagged,    // values were overwritten before this receiver read them; it skipped to the oldest
  kClosed,    // every sender is gone and nothing is left to read
  kEmpty,     // nothing new yet
};

namespace detail {

// A blocked thread waiting for a receiver; signalled at most once, never under the channel's
// lock.
class BlockingBroadcastWaiter {
 public:
  void fire() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    woken_cv_.notify_one();
  }
  // Whether the waiter fired before the deadline.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return woken_cv_.wait_until(lock, deadline, [&] { return woken_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_cv_;
  bool woken_ = false;  // guarded by mutex_
};

// A receiver parked until something changes for it: a task's Waker or a blocked thread.
struct ParkedReceiver {
  std::uint64_t receiver = 0;
  std::weak_ptr<Waker> waker;
  std::shared_ptr<BlockingBroadcastWaiter> blocking;

  void fire() const {
    if (blocking) {
      blocking->fire();
    } else {
      wake_if_alive(waker);
    }
  }
};

// The ring every sender writes and every receiver reads with its own cursor. A receiver is only
// a cursor, so one that never reads costs nothing but its own few bytes; the sender
// overwrites the oldest slot whatever the receivers have read and never waits for them.
template <std::default_initializable T>
class BroadcastState {
 public:
  explicit BroadcastState(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

  // `make(T& slot)` fills the slot in place under the lock (reusing its buffers), so whatever
  // it numbers is received in that order. It runs even while no receiver exists (a receiver
  // starts after everything sent before it, so the value is then lost to all).
  template <class Make>
  void send_with(Make&& make) {
    std::vector<ParkedReceiver> woken;
    {
      std::lock_guard lock(mutex_);
      make(ring_[tail_ % ring_.size()]);
      ++tail_;
      if (waiters_.empty()) return;
      woken.swap(waiters_);
    }
    for (auto& waiter : woken) waiter.fire();
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::vector<ParkedReceiver> woken;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ > 0) return;
      closed_ = true;
      woken.swap(waiters_);
    }
    for (auto& waiter : woken) waiter.fire();
  }

  // A new receiver: starts after everything sent so far.
  std::pair<std::uint64_t, std::uint64_t> add_receiver() {
    std::lock_guard lock(mutex_);
    return {next_receiver_id_++, tail_};
  }
  void drop_receiver(std::uint64_t id) {
    std::vector<ParkedReceiver> dropped;
    {
      std::lock_guard lock(mutex_);
      take_waiters_of(id, dropped);
    }
    // Destroyed outside the lock: a handler's destructor may do anything.
    dropped.clear();
  }

  BroadcastStatus try_recv(std::uint64_t& cursor, T& out, std::uint64_t* missed) {
    std::lock_guard lock(mutex_);
    const std::uint64_t oldest = tail_ > ring_.size() ? tail_ - ring_.size() : 0;
    if (cursor < oldest) {
      if (missed != nullptr) *missed = oldest - cursor;
      cursor = oldest;
      return BroadcastStatus::kLagged;
    }
    if (cursor < tail_) {
      out = ring_[cursor % ring_.size()];
      ++cursor;
      return BroadcastStatus::kReceived;
    }
    return closed_ ? BroadcastStatus::kClosed : BroadcastStatus::kEmpty;
  }

  // Copies up to `out.size()` values in one turn of the lock; `count` says how many. Reports
  // kLagged (copying nothing) when the receiver fell behind.
  BroadcastStatus try_recv_many(std::uint64_t& cursor, std::span<T> out, std::size_t& count,
                                std::uint64_t* missed) {
    count = 0;
    std::lock_guard lock(mutex_);
    const std::uint64_t oldest = tail_ > ring_.size() ? tail_ - ring_.size() : 0;
    if (cursor < oldest) {
      if (missed != nullptr) *missed = oldest - cursor;
      cursor = oldest;
      return BroadcastStatus::kLagged;
    }
    while (cursor < tail_ && count < out.size()) {
      out[count++] = ring_[cursor % ring_.size()];
      ++cursor;
    }
    if (count > 0) return BroadcastStatus::kReceived;
    return closed_ ? BroadcastStatus::kClosed : BroadcastStatus::kEmpty;
  }

  // Parks the waiter unless the receiver at `cursor` already has something to see; in that case
  // fires it at once.
  void park(std::uint64_t cursor, ParkedReceiver waiter) {
    {
      std::lock_guard lock(mutex_);
      if (cursor >= tail_ && !closed_) {
        waiters_.push_back(std::move(waiter));
        return;
      }
    }
    waiter.fire();
  }
  void unpark(const std::shared_ptr<BlockingBroadcastWaiter>& waiter) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [&](const ParkedReceiver& p) { return p.blocking == waiter; });
  }
  // Fires every parked waiter of one receiver: its reader looks again (used to end a wait early).
  // Fires every parked waiter (used when the channel's owner ends all reads).
  void wake_all() {
    std::vector<ParkedReceiver> woken;
    {
      std::lock_guard lock(mutex_);
      woken.swap(waiters_);
    }
    for (auto& waiter : woken) waiter.fire();
  }
  void wake_receiver(std::uint64_t id) {
    std::vector<ParkedReceiver> woken;
    {
      std::lock_guard lock(mutex_);
      take_waiters_of(id, woken);
    }
    for (auto& waiter : woken) waiter.fire();
  }

  std::size_t capacity() const { return ring_.size(); }

 private:
  void take_waiters_of(std::uint64_t id, std::vector<ParkedReceiver>& out) {
    auto moved = std::stable_partition(waiters_.begin(), waiters_.end(),
                                       [&](const ParkedReceiver& p) { return p.receiver != id; });
    std::move(moved, waiters_.end(), std::back_inserter(out));
    waiters_.erase(moved, waiters_.end());
  }

  std::mutex mutex_;
  std::vector<T> ring_;                                    // guarded by mutex_
  std::uint64_t tail_ = 0;                                 // values sent; guarded by mutex_
  std::size_t senders_ = 0;                                // guarded by mutex_
  std::uint64_t next_receiver_id_ = 0;                     // guarded by mutex_
  bool closed_ = false;                                    // guarded by mutex_
  std::vector<ParkedReceiver> waiters_;  // guarded by mutex_
};

}  // namespace detail

// The receiving side: reads every value sent after it subscribed, in order, unless it falls more
// than the capacity behind; then its next receive reports kLagged once and it continues with the
// oldest value still held. One reader at a time; receivers of one channel are independent.
template <std::default_initializable T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::tie(id_, cursor_) = state_->add_receiver();
  }
  ~BroadcastReceiver() {
    if (state_) state_->drop_receiver(id_);
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), id_(other.id_), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

  // Never waits. On kLagged, `missed` (when given) holds how many values were skipped.
  BroadcastStatus try_recv(T& out, std::uint64_t* missed = nullptr) {
    return state_->try_recv(cursor_, out, missed);
  }

  // try_recv for several values at once: one turn of the channel's lock for up to out.size()
  // values, `count` of them copied on kReceived.
  BroadcastStatus try_recv_many(std::span<T> out, std::size_t& count,
                                std::uint64_t* missed = nullptr) {
    return state_->try_recv_many(cursor_, out, count, missed);
  }

  // Wakes `waker` once a try_recv may find something other than kEmpty (at once when it
  // already may), or when wake() is called. Wake-ups may be spurious: callers loop over try_recv.
  void add_waker(const std::shared_ptr<Waker>& waker) {
    state_->park(cursor_, detail::ParkedReceiver{.receiver = id_, .waker = waker, .blocking = nullptr});
  }

  // Blocks until a try_recv may find something, wake() is called or the deadline passes;
  // false on the deadline.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    return wait_parked(park_blocking(), deadline);
  }
  // wait_until in two steps, for a caller that guards the cursor with a lock of its own: park
  // under that lock, wait after releasing it. wait_parked does not touch the cursor.
  std::shared_ptr<detail::BlockingBroadcastWaiter> park_blocking() {
    auto waiter = std::make_shared<detail::BlockingBroadcastWaiter>();
    state_->park(cursor_, detail::ParkedReceiver{.receiver = id_, .waker = {}, .blocking = waiter});
    return waiter;
  }
  bool wait_parked(const std::shared_ptr<detail::BlockingBroadcastWaiter>& waiter,
                   std::chrono::steady_clock::time_point deadline) {
    if (waiter->wait_until(deadline)) return true;
    state_->unpark(waiter);
    return false;
  }

  // Ends every wait of this receiver in progress (from any thread). A wait that starts later is
  // not affected, so the caller sets its own stop condition before calling this.
  void wake() { state_->wake_receiver(id_); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t id_ = 0;
  std::uint64_t cursor_ = 0;
};

// The sending side; copies share the channel, which closes when the last copy is gone. send
// never blocks and never fails; values sent while no receiver exists are lost.
template <std::default_initializable T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    state_->add_sender();
  }
  ~BroadcastSender() {
    if (state_) state_->drop_sender();
  }
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { state_->add_sender(); }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }

  void send(T value) {
    state_->send_with([&](T& slot) { slot = std::move(value); });
  }
  // Fills the slot in place under the channel's lock: values numbered inside `make` reach every
  // receiver in the order of their numbers.
  template <class Make>
  void send_with(Make&& make) {
    state_->send_with(std::forward<Make>(make));
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }
  // Ends every wait in progress on any receiver of the channel; each reader looks again.
  void wake_all_receivers() const { state_->wake_all(); }
  std::size_t capacity() const { return state_->capacity(); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace pellix::runtime
