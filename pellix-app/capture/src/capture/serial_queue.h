#pragma once

// One worker thread running tasks in order, with an optional repeating timer on the same thread:
// the home of state that only that thread touches.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace pellix::app {

class SerialQueue {
 public:
  SerialQueue();
  // Lets the queued tasks finish. Destroyed on its own thread (its last owner released by one of
  // its tasks), the thread is left to end by itself.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> task);
  // Runs `task` on the queue and waits for it. Never call it from the queue itself.
  void sync(const std::function<void()>& task);
  bool on_queue() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Calls `tick` every `period`, first at once; replaces an earlier timer.
  void start_timer(std::chrono::milliseconds period, std::function<void()> tick);
  void cancel_timer();

 private:
  // Shared with the thread, which outlives the queue when the queue is destroyed on it.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by mutex.
    std::deque<std::function<void()>> tasks;
    std::optional<std::chrono::steady_clock::time_point> next_tick;
    std::chrono::milliseconds period{0};
    std::function<void()> tick;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;  // last: starts once the state exists
};

}  // namespace pellix::app
