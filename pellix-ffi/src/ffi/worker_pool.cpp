/*
 * Runs submitted work in order of arrival on detached threads created on demand. Submitting queues
 * the work under the mutex and either starts a thread or wakes a waiting one; each thread then
 * loops, taking one item at a time and running it with the mutex released. A thread that finds
 * nothing for ten seconds leaves.
 */
#include "ffi/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace pellix::ffi {
namespace {

constexpr std::size_t kMaxThreads = 8;
constexpr auto kIdleExit = std::chrono::seconds(10);

class Pool {
 public:
  void submit(std::move_only_function<void()> work) {
    bool spawn = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
      // Comparing with the queue length, not with zero, counts threads already notified but not
      // yet awake: with one idle thread and two items queued, a second thread is started.
      if (idle_ < queue_.size() && threads_ < kMaxThreads) {
        ++threads_;
        spawn = true;
      }
    }
    if (spawn) {
      std::thread([this] { loop(); }).detach();
    } else {
      ready_.notify_one();
    }
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      // The predicate is tested before sleeping, so work queued while all threads were busy is
      // found without a notification.
      const bool woke = ready_.wait_for(lock, kIdleExit, [this] { return !queue_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      // Destroys what the work captured before the mutex is taken again, so those destructors run
      // outside it.
      work = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> queue_;  // guarded by mutex_
  std::size_t threads_ = 0;                              // guarded by mutex_
  std::size_t idle_ = 0;                                 // guarded by mutex_
};

}  // namespace

void run_on_worker(std::move_only_function<void()> work) {
  // Never destroyed: its detached threads may still be finishing an engine call at exit.
  static auto* pool = new Pool();
  pool->submit(std::move(work));
}

}  // namespace pellix::ffi
