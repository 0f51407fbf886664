#pragma once

// Calls that join: while a call for a key runs, another call for the same key is handed the
// running call's future rather than starting a second, which the engine would refuse as busy.
// Every caller gets the one answer. Safe from any thread.

#include <QFuture>
#include <map>
#include <mutex>
#include <string>

namespace pellix::bridge {

template <class T>
class JoinedCalls {
 public:
  // The running call of `key`, or the future of `start()` when none runs.
  template <class Start>
  QFuture<T> join(std::string key, Start start) {
    const std::lock_guard lock(mutex_);
    const auto running = running_.find(key);
    // A finished entry is left behind by design: it is replaced here, never awaited again. A
    // future holds its answer a moment before it reads as finished, and a caller may already
    // have that answer: such a call is over and is not joined, or a refresh asked after it would
    // be handed the old answer without the engine being asked.
    if (running != running_.end() && !running->second.isFinished() &&
        !running->second.isResultReadyAt(0)) {
      return running->second;
    }
    QFuture<T> started = start();
    running_.insert_or_assign(std::move(key), started);
    return started;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, QFuture<T>> running_;
};

}  // namespace pellix::bridge
