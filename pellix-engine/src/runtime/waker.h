#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace pellix::runtime {

class ParkedWaits;

// The one suspension point every engine primitive is built on: a one-shot wake-up that any
// thread may fire and one coroutine may await. A wait that has to end on the first of several
// things (a signal, a cancellation, a deadline) hands the same Waker to each of them.
//
// While a coroutine is parked here its resumption is also recorded with its io_context, so a
// runtime torn down with waits still parked destroys those coroutines instead of leaking them.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  static std::shared_ptr<Waker> create() { return std::make_shared<Waker>(); }

  // Idempotent and safe from any thread; resumes the parked coroutine on its own executor.
  void wake();
  bool woken() const;

  // Returns once wake() has been called (at once when it already has).
  asio::awaitable<void> wait();

 private:
  friend class ParkedWaits;
  friend struct WakerInitiation;
  void park(std::move_only_function<void()> resume, asio::execution_context& context);
  // Drops the parked resumption without running it (runtime teardown).
  void abandon();

  mutable std::mutex mutex_;
  bool woken_ = false;                       // guarded by mutex_
  std::move_only_function<void()> resume_;   // guarded by mutex_
  ParkedWaits* parked_in_ = nullptr;         // guarded by mutex_
};

// Wakes a Waker held weakly; a waiter that went away is skipped.
inline void wake_if_alive(const std::weak_ptr<Waker>& waker) {
  if (auto alive = waker.lock()) alive->wake();
}

// The waiters of one primitive, guarded by that primitive's own mutex. Waits that ended another
// way leave expired entries behind; they are pruned whenever the list has doubled.
class WakerList {
 public:
  void add(const std::shared_ptr<Waker>& waker) {
    if (wakers_.size() >= prune_at_) {
      std::erase_if(wakers_, [](const std::weak_ptr<Waker>& entry) { return entry.expired(); });
      prune_at_ = wakers_.size() * 2 < 16 ? 16 : wakers_.size() * 2;
    }
    wakers_.push_back(waker);
  }
  // The waiters, leaving the list empty; wake them after releasing the guarding mutex.
  std::vector<std::weak_ptr<Waker>> take() {
    prune_at_ = 16;
    return std::exchange(wakers_, {});
  }
  static void wake_all(const std::vector<std::weak_ptr<Waker>>& wakers) {
    for (const auto& waker : wakers) wake_if_alive(waker);
  }

 private:
  std::vector<std::weak_ptr<Waker>> wakers_;
  std::size_t prune_at_ = 16;
};

// Not a coroutine itself: g++ 12 destroys a lambda temporary inside a co_await expression
// twice, so the initiation is a named type and the awaitable comes straight from Asio.
struct WakerInitiation {
  std::shared_ptr<Waker> waker;
  template <class Handler>
  void operator()(Handler handler) const;
};

inline asio::awaitable<void> Waker::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      WakerInitiation{shared_from_this()}, asio::use_awaitable);
}

template <class Handler>
void WakerInitiation::operator()(Handler handler) const {
  auto executor = asio::get_associated_executor(handler);
  auto& context = asio::query(executor, asio::execution::context);
  waker->park(
      [h = std::move(handler)]() mutable {
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, std::move(h));
      },
      context);
}

}  // namespace pellix::runtime
