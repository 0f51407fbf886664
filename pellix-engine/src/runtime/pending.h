#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "runtime/cancellation_token.h"
#include "runtime/completion.h"
#include "runtime/run_blocking.h"
#include "runtime/waker.h"

namespace pellix::runtime {

// The answer of one call that completes elsewhere: a callback of the UI layer, or a task spawned
// on the runtime. The first completion counts and later ones are dropped, so a late or repeated
// answer can never overwrite the one a waiter already took. Copies share one slot.
template <class R>
class Pending {
 public:
  Pending() : state_(std::make_shared<State>()) {}

  // Any thread.
  void complete(R value) const {
    std::vector<std::weak_ptr<Waker>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value || state_->taken) return;
      state_->value.emplace(std::move(value));
      wake = state_->waiters.take();
    }
    WakerList::wake_all(wake);
  }
  // A completion of this slot, for completion-style calls. It carries this slot's abandonment,
  // so the callee hears when the waiter gives the call up.
  Completion<R> completer() const {
    return Completion<R>([pending = *this](R value) { pending.complete(std::move(value)); },
                         abandonment());
  }
  // Told by the waiter that stops waiting without the answer.
  std::shared_ptr<CallAbandonment> abandonment() const {
    std::lock_guard lock(state_->mutex);
    if (state_->abandonment == nullptr) state_->abandonment = std::make_shared<CallAbandonment>();
    return state_->abandonment;
  }

  bool is_done() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value() || state_->taken;
  }
  // Wakes `waker` on completion (at once when already complete).
  void add_waker(const std::shared_ptr<Waker>& waker) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->value && !state_->taken) {
        state_->waiters.add(waker);
        return;
      }
    }
    waker->wake();
  }

  // Returns once complete.
  asio::awaitable<void> wait() const {
    while (!is_done()) {
      auto waker = Waker::create();
      add_waker(waker);
      co_await waker->wait();
    }
  }
  // Returns once complete (true) or once `token` is cancelled first (false).
  asio::awaitable<bool> wait_or_cancelled(const CancellationToken& token) const {
    while (!is_done() && !token.is_cancelled()) {
      auto waker = Waker::create();
      add_waker(waker);
      token.add_waker(waker);
      co_await waker->wait();
    }
    co_return is_done();
  }

  // The answer; only after completion, and only once.
  R take() const {
    std::lock_guard lock(state_->mutex);
    state_->taken = true;
    return std::move(*std::exchange(state_->value, std::nullopt));
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<R> value;  // guarded by mutex
    bool taken = false;      // guarded by mutex
    WakerList waiters;       // guarded by mutex
    std::shared_ptr<CallAbandonment> abandonment;  // guarded by mutex; made when first asked for
  };
  std::shared_ptr<State> state_;
};

// Runs `task` on `executor` and completes `pending` with its result; a task that throws
// completes it with `on_exception(text)` instead, so its waiter is never left hanging.
template <class R, class Executor, class OnException>
void spawn_into(const Executor& executor, asio::awaitable<R> task, Pending<R> pending,
                OnException on_exception) {
  auto run = [](asio::awaitable<R> inner, Pending<R> slot,
                OnException failed) -> asio::awaitable<void> {
    std::optional<R> result;
    std::string failure;
    try {
      result.emplace(co_await std::move(inner));
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = std::string(kUnknownFailureText);
    }
    if (result) {
      slot.complete(std::move(*result));
    } else {
      slot.complete(failed(std::move(failure)));
    }
  };
  asio::co_spawn(executor, run(std::move(task), std::move(pending), std::move(on_exception)),
                 [](const std::exception_ptr&) {});
}

}  // namespace pellix::runtime
