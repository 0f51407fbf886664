#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "runtime/waker.h"

namespace pellix::jobs {

// The engine's change signal: a wake-up line with a memory of which owners changed. Stores touch
// it after their writes, media claims and leases when they are released; the work loops and the
// jobs waiting for admission sleep on it.
//
// A WorkSignal is a handle: copies share one signal. Every wake-up advances the version; a
// waiter remembers the version it last saw and waits for a newer one, so a wake-up that happens
// while it is busy is never lost (several may coalesce into one).
class WorkSignal {
 public:
  // A new, empty signal at version 0.
  WorkSignal();

  // Records the owner (once, however often it is touched before the next take) and wakes.
  void touch(std::string_view owner);
  // Wakes without recording anything.
  void notify();
  // The owners recorded since the previous take; the record is left empty.
  std::set<std::string> take_changed();

  std::uint64_t version() const;
  // Wakes `waker` with the first wake-up after version `seen` (at once when there was one).
  void add_waker(std::uint64_t seen, const std::shared_ptr<runtime::Waker>& waker) const;
  // Blocks until the version is newer than `seen` or the timeout passes; returns the version.
  std::uint64_t wait_newer(std::uint64_t seen, std::chrono::milliseconds timeout) const;

  // Whether two handles share one signal.
  bool operator==(const WorkSignal& other) const { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pellix::jobs
