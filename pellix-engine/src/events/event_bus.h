#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "events/engine_event.h"
#include "events/event_subscription.h"
#include "base/work_signal.h"
#include "runtime/broadcast.h"
#include "runtime/cancellation_token.h"

namespace pellix::events {

inline constexpr std::size_t kMinEventCapacity = 1;
inline constexpr std::size_t kMaxEventCapacity = 8192;
inline constexpr std::size_t kDefaultEventCapacity = 128;

static_assert(kMaxEventCapacity <= kHeldEvents);

constexpr bool valid_event_capacity(std::size_t capacity) {
  return capacity >= kMinEventCapacity && capacity <= kMaxEventCapacity;
}

// The engine's one change feed. Every service publishes through a copy of the bus; copies
// share the work signal, the channel, the revision counter and the shutdown token.
//
// publish never waits and never fails: each subscriber has its own cursor into one ring of
// kHeldEvents events, shared by all. A subscriber more than `capacity` events behind for longer
// than kLagGrace (one that stopped reading, or reads slower than events come), or more than the
// ring behind, receives a single "resync" event in place of what it skipped and continues with
// the newest `capacity` events. One merely kept from its core for a moment on a busy machine
// catches up instead.
class EventBus {
 public:
  // A capacity outside 1..8192 is clamped into it; the engine refuses such a capacity before
  // it gets here. `lag_grace` is how long a subscriber may stay more than `capacity` behind.
  explicit EventBus(std::size_t capacity, jobs::WorkSignal work_signal = jobs::WorkSignal(),
                    std::chrono::milliseconds lag_grace = kLagGrace);

  // Stamps the next revision (the first event gets 1) and sends the event to every current
  // subscriber. "recording", "analysis" and "deleted" first touch the work signal with the
  // owner (or only wake it when there is none). Subscribers receive events in revision order.
  // Returns the revision handed out.
  std::uint64_t publish(EventKind kind, std::optional<std::string_view> owner = std::nullopt) const;
  // Like publish, for a step of a job that is already running (a stage or page count saved on
  // its way): it changes nothing admission reads, so it leaves the work signal alone. Waking it
  // would run every dispatch pass once per step, which costs the queue more than the step.
  std::uint64_t publish_step(EventKind kind, std::string_view owner) const;

  // A subscriber of every event published after this call. Works after shutdown too: the
  // subscription then ends at its first next.
  EventSubscription subscribe() const;

  // Ends every subscription, now and later. Idempotent.
  void shutdown() const;
  bool is_shut_down() const { return shared_->shutdown.is_cancelled(); }

  // The last revision handed out (0 before the first event).
  std::uint64_t revision() const { return shared_->revision->load(std::memory_order_acquire); }
  const jobs::WorkSignal& work_signal() const { return shared_->work_signal; }
  std::size_t capacity() const { return shared_->capacity; }

 private:
  // Stamps and sends, without the work signal.
  std::uint64_t send(EventKind kind, std::optional<std::string_view> owner) const;

  struct Shared {
    Shared(std::size_t events, jobs::WorkSignal signal, std::chrono::milliseconds grace)
        : capacity(events), lag_grace(grace), work_signal(std::move(signal)),
          sender(kHeldEvents) {}
    const std::size_t capacity;
    const std::chrono::milliseconds lag_grace;
    jobs::WorkSignal work_signal;
    runtime::BroadcastSender<WireEvent> sender;
    std::shared_ptr<LongOwners> long_owners = std::make_shared<LongOwners>();
    // Shared with the subscriptions, which stamp their "resync" events with it. They do not
    // hold the sender, so the channel closes once the last bus copy is gone.
    std::shared_ptr<std::atomic<std::uint64_t>> revision =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    runtime::CancellationToken shutdown;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace pellix::events
