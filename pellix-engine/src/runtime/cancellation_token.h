#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/waker.h"

namespace pellix::runtime {

// A cancellation flag shared by every copy of the token. Cancelling a token cancels its
// children (made with child()), theirs in turn, and wakes everything waiting on any of them;
// cancelling a child leaves its parent alone. Cancellation is final.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

  // A new token cancelled together with this one (at once, when this one already is).
  CancellationToken child() const;

  // Returns once the token is cancelled.
  asio::awaitable<void> cancelled() const;
  // Wakes `waker` on cancellation (at once when already cancelled).
  void add_waker(const std::shared_ptr<Waker>& waker) const;

  // Whether two tokens are copies of one.
  bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::vector<std::weak_ptr<State>> children;  // guarded by mutex
    std::vector<std::weak_ptr<Waker>> wakers;    // guarded by mutex
    std::size_t prune_children_at = 16;          // guarded by mutex
    std::size_t prune_wakers_at = 16;            // guarded by mutex
  };
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void cancel_state(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace pellix::runtime
