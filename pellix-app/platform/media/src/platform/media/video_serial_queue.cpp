/*
 * Runs queued tasks and the timer callback with the mutex released, so either can post or re-arm
 * without deadlock. Each pass of the loop takes a task first, then checks for stopping, then for a
 * due tick, so ticks wait until the queue is empty. The loop reads the shared state again after
 * every wait.
 */
#include "platform/media/video_serial_queue.h"

#include <future>

namespace pellix::platform::media {

VideoSerialQueue::VideoSerialQueue(std::function<void()> on_timer)
    : on_timer_(std::move(on_timer)), thread_([this] { run(); }) {}

VideoSerialQueue::~VideoSerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    next_tick_.reset();
  }
  wake_.notify_one();
  thread_.join();
}

void VideoSerialQueue::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void VideoSerialQueue::run_sync(Task task) {
  // A completion answered on the queue that calls back in would otherwise wait for itself.
  if (std::this_thread::get_id() == thread_.get_id()) {
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  post([&task, &done] {
    task();
    done.set_value();
  });
  finished.wait();
}

void VideoSerialQueue::arm_timer(std::chrono::nanoseconds period) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  period_ = period;
  // Needs no wake-up: the caller runs on the queue's thread, which reads this before it next
  // waits.
  next_tick_ = std::chrono::steady_clock::now();
}

void VideoSerialQueue::disarm_timer() {
  std::lock_guard lock(mutex_);
  next_tick_.reset();
}

void VideoSerialQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    if (!next_tick_) {
      wake_.wait(lock);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < *next_tick_) {
      wake_.wait_until(lock, *next_tick_);
      continue;
    }
    *next_tick_ += period_;
    // With a 33 ms period, a tick due at 100 but run at 105 is next due at 133; run at 140, it
    // restarts from now, at 173.
    if (*next_tick_ <= now) *next_tick_ = now + period_;
    lock.unlock();
    on_timer_();
    lock.lock();
  }
}

}  // namespace pellix::platform::media
