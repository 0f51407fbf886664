#include "base/work_signal.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace pellix::jobs {

struct WorkSignal::State {
  // Guards `changed` only; the version has its own mutex so that waiters never hold the set's.
  std::mutex changed_mutex;
  std::set<std::string> changed;

  mutable std::mutex version_mutex;
  mutable std::condition_variable version_changed;
  std::uint64_t version = 0;  // guarded by version_mutex
  // Moved with the version, under the same lock, so a waiter woken by news reads it moved.
  std::uint64_t news = 0;     // guarded by version_mutex
  std::uint64_t touches = 0;  // guarded by version_mutex
  runtime::WakerList waiters;        // guarded by version_mutex
  runtime::WakerList news_waiters;   // guarded by version_mutex
  runtime::WakerList touch_waiters;  // guarded by version_mutex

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
    state_->changed.emplace(owner);
  }
  state_->wake(true, true);
}

void WorkSignal::notify() { state_->wake(true, false); }

void WorkSignal::touch_bookkeeping(std::string_view owner) {
  {
    std::lock_guard lock(state_->changed_mutex);
    state_->changed.emplace(owner);
  }
  state_->wake(false, true);
}

void WorkSignal::notify_bookkeeping() { state_->wake(false, false); }

std::set<std::string> WorkSignal::take_changed() {
  std::set<std::string> taken;
  std::lock_guard lock(state_->changed_mutex);
  taken.swap(state_->changed);
  return taken;
}

std::uint64_t WorkSignal::version() const {
  std::lock_guard lock(state_->version_mutex);
  return state_->version;
}

std::uint64_t WorkSignal::news() const {
  std::lock_guard lock(state_->version_mutex);
  return state_->news;
}

std::uint64_t WorkSignal::touches() const {
  std::lock_guard lock(state_->version_mutex);
  return state_->touches;
}

void WorkSignal::add_news_waker(std::uint64_t seen_news,
                                const std::shared_ptr<runtime::Waker>& waker) const {
  {
    std::lock_guard lock(state_->version_mutex);
    if (state_->news <= seen_news) {
      state_->news_waiters.add(waker);
      return;
    }
  }
  waker->wake();
}

void WorkSignal::add_touch_waker(std::uint64_t seen_touches,
                                 const std::shared_ptr<runtime::Waker>& waker) const {
  {
    std::lock_guard lock(state_->version_mutex);
    if (state_->touches <= seen_touches) {
      state_->touch_waiters.add(waker);
      return;
    }
  }
  waker->wake();
}

void WorkSignal::add_waker(std::uint64_t seen,
                           const std::shared_ptr<runtime::Waker>& waker) const {
  {
    std::lock_guard lock(state_->version_mutex);
    if (state_->version <= seen) {
      state_->waiters.add(waker);
      return;
    }
  }
  waker->wake();
}

std::uint64_t WorkSignal::wait_newer(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->version_mutex);
  state_->version_changed.wait_for(lock, timeout, [&] { return state_->version > seen; });
  return state_->version;
}

}  // namespace pellix::jobs
