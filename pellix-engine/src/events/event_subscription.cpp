#include "events/event_subscription.h"

#include <time.h>

#include <algorithm>
#include <utility>

#include "runtime/waker.h"

namespace pellix::events {

std::uint32_t WireEvent::clock_ms() {
  // The coarse clock is read from memory the kernel updates each tick: a publish does not pay
  // for a precise reading, and a grace of half a second needs no more than the tick.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                                    static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000);
}

void LongOwners::put(std::uint64_t revision, std::string_view owner) {
  std::lock_guard lock(mutex_);
  // Each event takes one revision and one place in the ring: one kHeldEvents revisions older
  // is overwritten, and every reader that took it took its owner along.
  while (!slots_.empty() && slots_.front().revision + kHeldEvents <= revision) slots_.pop_front();
  slots_.push_back(Slot{.revision = revision, .owner = std::string(owner)});
}

std::optional<std::string> LongOwners::get(std::uint64_t revision) const {
  std::lock_guard lock(mutex_);
  const auto found =
      std::lower_bound(slots_.begin(), slots_.end(), revision,
                       [](const Slot& slot, std::uint64_t wanted) { return slot.revision < wanted; });
  if (found == slots_.end() || found->revision != revision) return std::nullopt;
  return found->owner;
}

std::size_t LongOwners::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

EventSubscription::EventSubscription(runtime::BroadcastReceiver<WireEvent> receiver,
                                     std::shared_ptr<const std::atomic<std::uint64_t>> revision,
                                     std::shared_ptr<const LongOwners> long_owners,
                                     runtime::CancellationToken cancel, std::size_t capacity,
                                     std::chrono::milliseconds lag_grace)
    : reader_(std::make_unique<Reader>(std::move(receiver), std::move(revision),
                                       std::move(long_owners), std::move(cancel), capacity,
                                       lag_grace)) {}

EventSubscription::EventSubscription(EventSubscription&&) noexcept = default;
EventSubscription::~EventSubscription() = default;

EngineEvent EventSubscription::resync(const Reader& reader) {
  return EngineEvent{.recording_id = std::nullopt,
                     .revision = reader.revision->load(std::memory_order_acquire),
                     .kind = EventKind::kResync};
}

std::optional<EventSubscription::Poll> EventSubscription::take_batch(
    std::optional<EngineEvent>& out) {
  Reader& r = *reader_;
  r.batch_next = 0;
  r.batch_size = 0;
  // Read before the batch is taken: the batch starts at least this far behind.
  const std::uint64_t behind = r.receiver.backlog();
  switch (r.receiver.try_recv_many(r.batch, r.batch_size)) {
    case runtime::BroadcastStatus::kReceived: {
      // Further behind than the capacity is a reader the machine kept from its core, as long as
      // the oldest event it has not read is recent; one that stayed there refreshes everything
      // and goes on with the newest `capacity` events, some of which may be in this batch.
      const bool stayed_behind =
          behind > r.capacity &&
          static_cast<std::uint32_t>(WireEvent::clock_ms() - r.batch[0].published_ms) >
              r.lag_grace_ms;
      if (stayed_behind) {
        const std::uint64_t beyond = r.receiver.backlog();
        if (beyond >= r.capacity) {
          r.receiver.skip_to_newest(r.capacity);
          r.batch_size = 0;
        } else {
          r.batch_next = r.batch_size - static_cast<std::size_t>(r.capacity - beyond);
        }
      }
      for (std::size_t i = r.batch_next; i < r.batch_size; ++i) {
        if (r.batch[i].owner == WireEvent::Owner::kLong) {
          r.batch_owners[i] = r.long_owners->get(r.batch[i].revision);
        }
      }
      if (!stayed_behind) return std::nullopt;
      out = resync(r);
      return Poll::kEvent;
    }
    case runtime::BroadcastStatus::kLagged:
      // The events it lost are old news; so are all but the newest `capacity` still held.
      r.receiver.skip_to_newest(r.capacity);
      out = resync(r);
      return Poll::kEvent;
    case runtime::BroadcastStatus::kClosed:
      return Poll::kEnded;
    case runtime::BroadcastStatus::kEmpty:
      break;
  }
  return Poll::kEmpty;
}

EventSubscription::Poll EventSubscription::poll(std::optional<EngineEvent>& out) {
  if (reader_->cancel.is_cancelled()) return Poll::kEnded;
  std::lock_guard lock(reader_->mutex);
  Reader& r = *reader_;
  if (r.batch_next == r.batch_size) {
    if (const auto answer = take_batch(out)) return *answer;
  }
  // A long owner already overwritten when this reader took its event means the event was lost,
  // like any a lagging reader loses: one resync stands for a run of them.
  bool lost = false;
  while (r.batch_next < r.batch_size) {
    const WireEvent& wire = r.batch[r.batch_next];
    if (wire.owner == WireEvent::Owner::kLong && !r.batch_owners[r.batch_next]) {
      lost = true;
      ++r.batch_next;
      continue;
    }
    if (lost) break;  // this event is handed out after the resync
    std::optional<std::string> owner;
    if (wire.owner == WireEvent::Owner::kInline) {
      owner.emplace(wire.owner_text.data(), wire.owner_size);
    } else if (wire.owner == WireEvent::Owner::kLong) {
      owner = std::exchange(r.batch_owners[r.batch_next], std::nullopt);
    }
    ++r.batch_next;
    out = EngineEvent{.recording_id = std::move(owner), .revision = wire.revision, .kind = wire.kind};
    return Poll::kEvent;
  }
  out = resync(r);
  return Poll::kEvent;
}

asio::awaitable<std::optional<EngineEvent>> EventSubscription::next() {
  // One exit and a plain loop: g++ 12 miscompiles co_return inside an endless loop.
  std::optional<EngineEvent> event;
  bool waiting = true;
  while (waiting) {
    const Poll polled = poll(event);
    if (polled != Poll::kEmpty) {
      if (polled == Poll::kEnded) event.reset();
      waiting = false;
    } else {
      // Registered with both before looking again, so neither a send nor a close between the
      // poll above and the wait below is missed.
      auto waker = runtime::Waker::create();
      {
        std::lock_guard lock(reader_->mutex);
        reader_->receiver.add_waker(waker);
      }
      reader_->cancel.add_waker(waker);
      co_await waker->wait();
    }
  }
  co_return event;
}

EventSubscription::Waited EventSubscription::next_for(std::chrono::milliseconds timeout,
                                                     const std::function<bool()>& stop) {
  // Read only once a wait is due: a reader keeping up with a burst never looks at the clock.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<EngineEvent> event;
  for (;;) {
    // Parks as soon as nothing is there to read. Looking again first, yielding between looks,
    // kept every reader runnable through the gaps between events: four times the CPU time of
    // readers that sleep, and an idle reader woke dozens of times a second. What the looks
    // bought, a core that never went idle and so never had to be woken, belongs to the
    // machine's idle policy, not to each reader of the bus.
    switch (poll(event)) {
      case Poll::kEvent:
        return {.status = WaitStatus::kEvent, .event = std::move(event)};
      case Poll::kEnded:
        return {.status = WaitStatus::kEnded, .event = std::nullopt};
      case Poll::kEmpty:
        break;
    }
    if (!deadline) deadline = std::chrono::steady_clock::now() + timeout;
    runtime::BlockingPark parked;
    {
      std::lock_guard lock(reader_->mutex);
      parked = reader_->receiver.park_blocking();
    }
    // close() cancels before it wakes the parked, and wake() comes after the waiter's stop
    // condition is set: one that came before the parking above is seen here, a later one rings
    // the parked waiter.
    const bool closed = reader_->cancel.is_cancelled();
    if (closed || (stop && stop())) {
      (void)reader_->receiver.wait_parked(parked, std::chrono::steady_clock::now());  // unparks
      if (closed) return {.status = WaitStatus::kEnded, .event = std::nullopt};
      return {.status = WaitStatus::kTimedOut, .event = std::nullopt};
    }
    const bool woken = reader_->receiver.wait_parked(parked, *deadline);
    if (stop && stop()) return {.status = WaitStatus::kTimedOut, .event = std::nullopt};
    if (!woken) {
      // One last look: something may have arrived at the deadline itself.
      switch (poll(event)) {
        case Poll::kEvent:
          return {.status = WaitStatus::kEvent, .event = std::move(event)};
        case Poll::kEnded:
          return {.status = WaitStatus::kEnded, .event = std::nullopt};
        case Poll::kEmpty:
          return {.status = WaitStatus::kTimedOut, .event = std::nullopt};
      }
    }
  }
}

void EventSubscription::close() {
  reader_->cancel.cancel();
  // Waiting tasks are woken through the token; blocked threads through the receiver.
  reader_->receiver.wake();
}

}  // namespace pellix::events
