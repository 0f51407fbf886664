#include "bridge/ordered_turns.h"

#include <algorithm>
#include <utility>

#include "bridge/pool_task.h"

namespace pellix::bridge {

OrderedTurns::OrderedTurns(int readers) : readers_(static_cast<std::size_t>(std::max(readers, 1))) {
  pool_.setMaxThreadCount(static_cast<int>(readers_));
}

OrderedTurns::~OrderedTurns() {
  wait_for_done();
  // The last turn's thread may still be leaving its end; the pool's own wait covers that.
  pool_.waitForDone();
}

void OrderedTurns::alone(Task task) { queue(Turn{std::move(task), std::nullopt}); }

void OrderedTurns::read(std::string_view what, Task task) { queue(Turn{std::move(task), what}); }

void OrderedTurns::wait_for_done() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return waiting_.empty() && reading_.empty() && !alone_running_; });
}

void OrderedTurns::queue(Turn turn) {
  std::vector<Turn> ready;
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(turn));
    ready = take_ready();
  }
  launch(std::move(ready));
}

void OrderedTurns::ended(std::optional<std::string_view> read) {
  std::vector<Turn> ready;
  {
    std::lock_guard lock(mutex_);
    if (read) {
      reading_.erase(std::find(reading_.begin(), reading_.end(), *read));
    } else {
      alone_running_ = false;
    }
    ready = take_ready();
    if (waiting_.empty() && reading_.empty() && !alone_running_) idle_.notify_all();
  }
  launch(std::move(ready));
}

std::vector<OrderedTurns::Turn> OrderedTurns::take_ready() {
  std::vector<Turn> ready;
  // Only the head may begin: a turn never overtakes one queued before it, so a read behind a
  // turn alone waits for it even while other reads could run.
  while (!waiting_.empty() && !alone_running_) {
    Turn& next = waiting_.front();
    if (!next.read) {
      if (!reading_.empty()) break;
      alone_running_ = true;
    } else {
      if (reading_.size() >= readers_ ||
          std::find(reading_.begin(), reading_.end(), *next.read) != reading_.end()) {
        break;
      }
      reading_.push_back(*next.read);
    }
    ready.push_back(std::move(next));
    waiting_.pop_front();
  }
  return ready;
}

void OrderedTurns::launch(std::vector<Turn> turns) {
  // Outside the lock: the turns taken were counted as running under it, so the order they reach
  // the pool in changes nothing.
  for (auto& turn : turns) {
    start_on(pool_, [this, task = std::move(turn.task), read = turn.read]() mutable {
      task();
      // Gone before the next turns begin: what it held is let go on this turn's account.
      task = nullptr;
      ended(read);
    });
  }
}

}  // namespace pellix::bridge
