#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  using Owners = std::set<std::string, std::less<>>;

  // A new, empty signal at version 0.
  WorkSignal();

  // Records the owner (once, however often it is touched before the next take) and wakes.
  void touch(std::string_view owner);
  // Wakes without recording anything.
  void notify();
  // touch and notify for the job registry's own bookkeeping: a job registered, ready or admitted,
  // a capture job settled. They wake the waiters of add_waker as every wake-up does, but bring no
  // news: the AI worker, which waits for news alone, sleeps on. What a capture's end changes for
  // the AI work, the tables of running captures and recording inputs, is news of its own. A
  // bookkeeping touch counts as a touch (see touches) only for an owner watched (see watch).
  void touch_bookkeeping(std::string_view owner);
  void notify_bookkeeping();
  // The owners recorded since the previous take; the record is left empty.
  Owners take_changed();
  // Replaces the owners whose bookkeeping touches count as touches. Returns whether one of them
  // is recorded and not yet taken: touched before it was watched, a touch no waiter was told of.
  bool watch(Owners owners);

  std::uint64_t version() const;
  // The number of wake-ups other than the bookkeeping ones, and of the touches: every touch and
  // the bookkeeping touches of watched owners. Read them before the state they stand for, as the
  // version.
  std::uint64_t news() const;
  std::uint64_t touches() const;
  // Wakes `waker` with the first wake-up after version `seen` (at once when there was one).
  void add_waker(std::uint64_t seen, const std::shared_ptr<runtime::Waker>& waker) const;
  // Wakes `waker` with the first wake-up with news after news() read `seen_news`.
  void add_news_waker(std::uint64_t seen_news, const std::shared_ptr<runtime::Waker>& waker) const;
  // Wakes `waker` with the first touch after touches() read `seen_touches`.
  void add_touch_waker(std::uint64_t seen_touches,
                       const std::shared_ptr<runtime::Waker>& waker) const;
  // Blocks until the version is newer than `seen` or the timeout passes; returns the version.
  std::uint64_t wait_newer(std::uint64_t seen, std::chrono::milliseconds timeout) const;

  // Whether two handles share one signal.
  bool operator==(const WorkSignal& other) const { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pellix::jobs
