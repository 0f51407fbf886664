#include "runtime/cancellation_token.h"

#include <algorithm>
#include <utility>

namespace pellix::runtime {
namespace {

// Registrations of waits that ended another way would pile up on a long-lived token; they are
// pruned whenever the list doubles.
template <class T>
void prune_expired(std::vector<std::weak_ptr<T>>& list, std::size_t& threshold) {
  if (list.size() < threshold) return;
  std::erase_if(list, [](const std::weak_ptr<T>& entry) { return entry.expired(); });
  threshold = std::max<std::size_t>(16, list.size() * 2);
}

}  // namespace

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { cancel_state(state_); }

void CancellationToken::cancel_state(const std::shared_ptr<State>& state) {
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::weak_ptr<Waker>> wakers;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled.load(std::memory_order_relaxed)) return;
    // Set under the mutex so a child or waker added concurrently either sees the flag or is in
    // the lists taken here.
    state->cancelled.store(true, std::memory_order_release);
    children.swap(state->children);
    wakers.swap(state->wakers);
  }
  for (auto& waker : wakers) wake_if_alive(waker);
  for (auto& weak : children) {
    if (auto child = weak.lock()) cancel_state(child);
  }
}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      prune_expired(state_->children, state_->prune_children_at);
      state_->children.push_back(child);
      return CancellationToken(std::move(child));
    }
  }
  child->cancelled.store(true, std::memory_order_release);
  return CancellationToken(std::move(child));
}

void CancellationToken::add_waker(const std::shared_ptr<Waker>& waker) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      prune_expired(state_->wakers, state_->prune_wakers_at);
      state_->wakers.push_back(waker);
      return;
    }
  }
  waker->wake();
}

asio::awaitable<void> CancellationToken::cancelled() const {
  auto waker = Waker::create();
  add_waker(waker);
  co_await waker->wait();
}

}  // namespace pellix::runtime
