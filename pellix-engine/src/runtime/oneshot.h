#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/waker.h"

namespace pellix::runtime {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;            // guarded by mutex
  bool sender_gone = false;          // guarded by mutex
  bool receiver_gone = false;        // guarded by mutex
  std::shared_ptr<Waker> waiter;     // guarded by mutex
};
}  // namespace detail

// One value, sent at most once. A sender dropped without sending closes the channel: the
// receiver gets nothing instead of waiting forever.
template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { close(); }

  // False when the receiver is gone (the value is dropped) or the value was already sent.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::shared_ptr<Waker> waiter;
    bool delivered = false;
    {
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
      if (!state->receiver_gone) {
        state->value.emplace(std::move(value));
        delivered = true;
      }
      waiter = std::move(state->waiter);
    }
    state->ready.notify_all();
    if (waiter) waiter->wake();
    return delivered;
  }
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void close() {
    if (!state_) return;
    std::shared_ptr<Waker> waiter;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      waiter = std::move(state_->waiter);
    }
    state_->ready.notify_all();
    if (waiter) waiter->wake();
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->value.reset();
  }

  // The value, or nothing when the sender went without sending.
  asio::awaitable<std::optional<T>> recv() {
    if (auto taken = try_recv()) co_return std::move(*taken);
    auto waker = Waker::create();
    bool wait = false;
    {
      std::lock_guard lock(state_->mutex);
      wait = !state_->sender_gone;
      if (wait) state_->waiter = waker;
    }
    if (wait) co_await waker->wait();
    std::lock_guard lock(state_->mutex);
    co_return std::exchange(state_->value, std::nullopt);
  }

  // What recv would return, when the sender has already sent or gone; nothing while it may
  // still send. A caller whose answer is usually there by the time it asks takes it without the
  // frame and waker of a wait.
  std::optional<std::optional<T>> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (!state_->sender_gone) return std::nullopt;
    return std::exchange(state_->value, std::nullopt);
  }

  // The same, blocking the calling thread; never call it on a runtime worker.
  std::optional<T> blocking_recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->sender_gone; });
    return std::exchange(state_->value, std::nullopt);
  }

  // Whether the sender has sent or gone.
  bool is_ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_gone;
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace pellix::runtime
