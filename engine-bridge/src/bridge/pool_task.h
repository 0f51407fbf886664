#pragma once

// Work handed to a Qt thread pool, visible to ThreadSanitizer as handed over. Qt's pool passes a
// task to its thread through Qt's own futex-based locks, which the sanitizer cannot see in a Qt
// built without it; so the sender marks the hand-over and the task marks the take-over. In a
// build without the sanitizer the marks are empty.

#include <memory>
#include <type_traits>
#include <utility>

#include <QFuture>
#include <QPromise>
#include <QRunnable>
#include <QThreadPool>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace pellix::bridge {

// Everything this thread did before is seen by the thread that takes `key` over.
inline void hand_over([[maybe_unused]] const void* key) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(key));
#endif
}
inline void take_over([[maybe_unused]] const void* key) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(key));
#endif
}

// One task on a pool. Made and marked handed over before the pool sees it, so every field is
// written before the take-over; the pool deletes it on its thread once it has run.
template <class Task>
class PoolJob final : public QRunnable {
 public:
  explicit PoolJob(Task task) : task_(std::move(task)) { setAutoDelete(true); }
  void run() override {
    take_over(this);
    task_();
  }

 private:
  Task task_;
};

// Starts `task` on `pool` (higher `priority` first).
template <class Task>
void start_on(QThreadPool& pool, Task task, int priority = 0) {
  auto* job = new PoolJob<Task>(std::move(task));
  hand_over(job);
  pool.start(job, priority);
}

// The future of `work`'s result and the task that runs `work` and gives it, for any queue.
template <class Work>
auto promised(Work work) {
  using T = std::invoke_result_t<Work&>;
  auto promise = std::make_shared<QPromise<T>>();
  QFuture<T> future = promise->future();
  promise->start();
  auto task = [promise, work = std::move(work)]() mutable {
    if constexpr (std::is_void_v<T>) {
      work();
    } else {
      promise->addResult(work());
    }
    promise->finish();
  };
  return std::pair{std::move(future), std::move(task)};
}

// Runs `work` on `pool`; its result is the future's.
template <class Work>
auto run_on(QThreadPool& pool, Work work, int priority = 0)
    -> QFuture<std::invoke_result_t<Work&>> {
  auto [future, task] = promised(std::move(work));
  start_on(pool, std::move(task), priority);
  return future;
}

}  // namespace pellix::bridge
