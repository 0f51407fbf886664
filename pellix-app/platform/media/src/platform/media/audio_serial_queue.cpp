/*
 * Runs tasks on a worker thread that shares a locked deque with post() and sleeps on a condition
 * variable while it is empty.
 */
#include "platform/media/audio_serial_queue.h"

#include <utility>

namespace pellix::platform::media {

SerialQueue::SerialQueue()
    : state_(std::make_shared<State>()), thread_(&SerialQueue::run, state_) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialQueue::post(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

void SerialQueue::run(std::shared_ptr<State> state) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
      // Stopping ends the loop only once the deque is empty, so tasks already posted still run.
      if (state->tasks.empty()) return;
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    // Runs unlocked, so a task may itself call post() without deadlock.
    task();
  }
}

}  // namespace pellix::platform::media
