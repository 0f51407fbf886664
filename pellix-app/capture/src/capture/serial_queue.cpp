/*
 * Runs tasks and timer ticks one at a time on a single worker thread. Callers change the shared
 * state under its mutex and wake the worker, which releases the mutex while it runs a callback, so
 * a callback may itself queue tasks or change the timer.
 */
#include "capture/serial_queue.h"

#include <algorithm>
#include <future>

namespace pellix::app {

SerialQueue::SerialQueue() : thread_([state = state_] { run(state); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->next_tick.reset();
    state_->tick = nullptr;
  }
  state_->wake.notify_all();
  // A thread cannot join itself; once detached, it goes on using the state through its own shared
  // pointer.
  if (on_queue()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_all();
}

void SerialQueue::sync(const std::function<void()>& task) {
  std::promise<void> done;
  async([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

void SerialQueue::start_timer(std::chrono::milliseconds period, std::function<void()> tick) {
  {
    std::lock_guard lock(state_->mutex);
    state_->period = period;
    state_->tick = std::move(tick);
    state_->next_tick = std::chrono::steady_clock::now();
  }
  state_->wake.notify_all();
}

// A tick already copied out by the worker can still run after this returns.
void SerialQueue::cancel_timer() {
  std::lock_guard lock(state_->mutex);
  state_->next_tick.reset();
  state_->tick = nullptr;
}

void SerialQueue::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  while (true) {
    if (!state->tasks.empty()) {
      auto task = std::move(state->tasks.front());
      state->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task held goes here, outside the lock
      lock.lock();
      continue;
    }
    // Checked only once the tasks are empty, which is what lets queued work finish before the
    // thread ends.
    if (state->stopping) return;
    const auto now = std::chrono::steady_clock::now();
    if (state->next_tick && now >= *state->next_tick) {
      // Periods are kept from the last due time; ticks missed while one ran are not made up.
      *state->next_tick = std::max(*state->next_tick + state->period, now);
      // Copied, because the tick may cancel or replace the timer while it runs.
      auto tick = state->tick;
      lock.unlock();
      tick();
      tick = nullptr;
      lock.lock();
      continue;
    }
    if (state->next_tick) {
      state->wake.wait_until(lock, *state->next_tick);
    } else {
      state->wake.wait(lock);
    }
  }
}

}  // namespace pellix::app
