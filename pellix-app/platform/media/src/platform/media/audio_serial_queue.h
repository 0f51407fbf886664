#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace pellix::platform::media {

// One worker thread running posted tasks one at a time, in order. Destroying the queue lets the
// tasks already posted run, then ends the thread; it may happen on the worker itself (the last
// owner released inside a task), where the thread is left to end on its own.
class SerialQueue {
 public:
  using Task = std::move_only_function<void()>;

  SerialQueue();
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Task task);

 private:
  // Shared with the thread so that a queue destroyed from one of its own tasks leaves the loop
  // a live state to finish on.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;  // guarded by mutex
    bool stopping = false;   // guarded by mutex
  };

  static void run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace pellix::platform::media
