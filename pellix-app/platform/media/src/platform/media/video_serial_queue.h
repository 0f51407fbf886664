#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace pellix::platform::media {

// One video stream's own thread: runs posted tasks one at a time, in order, and, while armed, a
// repeating timer task between them. A timer event that comes late fires once, not once per
// missed period. Destruction runs every task still queued (each may hold a completion that
// must be answered) and then joins the thread; it must not happen on the queue's own thread.
class VideoSerialQueue {
 public:
  using Task = std::move_only_function<void()>;

  explicit VideoSerialQueue(std::function<void()> on_timer);
  ~VideoSerialQueue();
  VideoSerialQueue(const VideoSerialQueue&) = delete;
  VideoSerialQueue& operator=(const VideoSerialQueue&) = delete;

  void post(Task task);
  // Posts the task and waits until it has run; on the queue's own thread, runs it at once.
  void run_sync(Task task);

  // On the queue only: the first event comes at once, then one every `period`.
  void arm_timer(std::chrono::nanoseconds period);
  void disarm_timer();

 private:
  void run();

  std::function<void()> on_timer_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;                                          // guarded by mutex_
  bool stopping_ = false;                                           // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> next_tick_;  // guarded by mutex_
  std::chrono::nanoseconds period_{0};                              // guarded by mutex_
  std::thread thread_;  // last: starts after every field above exists
};

}  // namespace pellix::platform::media
