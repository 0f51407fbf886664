#include "base/work_signal.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace pellix::jobs {

struct WorkSignal::State {
  // Guards `changed` and `watched` only; the version has its own mutex so that waiters never
  // hold the sets'.
  std::mutex changed_mutex;
  Owners changed;
  Owners watched;

  mutable std::mutex version_mutex;
  mutable std::condition_variable version_changed;
  // Moved under version_mutex, where waiters compare them as they register; read without it.
  // The news and touches move with the version, so a waiter woken by news reads them moved.
  std::atomic<std::uint64_t> version = 0;
  std::atomic<std::uint64_t> news = 0;
  std::atomic<std::uint64_t> touches = 0;
  runtime::WakerList waiters;        // guarded by version_mutex
  runtime::WakerList news_waiters;   // guarded by version_mutex
  runtime::WakerList touch_waiters;  // guarded by version_mutex

  // Wakes `waker` with the first move of `counter` past `seen` (at once when it has moved).
  void add(const std::atomic<std::uint64_t>& counter, runtime::WakerList& list, std::uint64_t seen,
           const std::shared_ptr<runtime::Waker>& waker) {
    {
      std::lock_guard lock(version_mutex);
      if (counter.load(std::memory_order_relaxed) <= seen) {
        list.add(waker);
        return;
      }
    }
    waker->wake();
  }

  void wake(bool with_news, bool touched) {
    std::vector<std::weak_ptr<runtime::Waker>> woken;
    std::vector<std::weak_ptr<runtime::Waker>> told;
    std::vector<std::weak_ptr<runtime::Waker>> touched_ones;
    {
      std::lock_guard lock(version_mutex);
      ++version;
      woken = waiters.take();
      if (with_news) {
        ++news;
        told = news_waiters.take();
      }
      if (touched) {
        ++touches;
        touched_ones = touch_waiters.take();
      }
    }
    version_changed.notify_all();
    runtime::WakerList::wake_all(woken);
    runtime::WakerList::wake_all(told);
    runtime::WakerList::wake_all(touched_ones);
  }
};

WorkSignal::WorkSignal() : state_(std::make_shared<State>()) {}

void WorkSignal::touch(std::string_view owner) {
  {
    std::lock_guard lock(state_->changed_mutex);
    if (!state_->changed.contains(owner)) state_->changed.emplace(owner);
  }
  state_->wake(true, true);
}

void WorkSignal::notify() { state_->wake(true, false); }

void WorkSignal::touch_bookkeeping(std::string_view owner) {
  bool watched = false;
  {
    // Looked up with the record under one lock: a watch that comes after the record finds it.
    std::lock_guard lock(state_->changed_mutex);
    if (!state_->changed.contains(owner)) state_->changed.emplace(owner);
    watched = state_->watched.contains(owner);
  }
  state_->wake(false, watched);
}

void WorkSignal::notify_bookkeeping() { state_->wake(false, false); }

WorkSignal::Owners WorkSignal::take_changed() {
  Owners taken;
  std::lock_guard lock(state_->changed_mutex);
  taken.swap(state_->changed);
  return taken;
}

bool WorkSignal::watch(Owners owners) {
  std::lock_guard lock(state_->changed_mutex);
  state_->watched = std::move(owners);
  return std::any_of(state_->watched.begin(), state_->watched.end(),
                     [&](const std::string& owner) { return state_->changed.contains(owner); });
}

std::uint64_t WorkSignal::version() const { return state_->version.load(std::memory_order_acquire); }

std::uint64_t WorkSignal::news() const { return state_->news.load(std::memory_order_acquire); }

std::uint64_t WorkSignal::touches() const {
  return state_->touches.load(std::memory_order_acquire);
}

void WorkSignal::add_news_waker(std::uint64_t seen_news,
                                const std::shared_ptr<runtime::Waker>& waker) const {
  state_->add(state_->news, state_->news_waiters, seen_news, waker);
}

void WorkSignal::add_touch_waker(std::uint64_t seen_touches,
                                 const std::shared_ptr<runtime::Waker>& waker) const {
  state_->add(state_->touches, state_->touch_waiters, seen_touches, waker);
}

void WorkSignal::add_waker(std::uint64_t seen,
                           const std::shared_ptr<runtime::Waker>& waker) const {
  state_->add(state_->version, state_->waiters, seen, waker);
}

std::uint64_t WorkSignal::wait_newer(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->version_mutex);
  state_->version_changed.wait_for(lock, timeout, [&] { return state_->version > seen; });
  return state_->version;
}

}  // namespace pellix::jobs
