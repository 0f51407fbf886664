#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "events/engine_event.h"
#include "runtime/broadcast.h"
#include "runtime/cancellation_token.h"

namespace pellix::events {

// How many events every bus holds, whatever its capacity (2 MiB of ring): more than the grace
// below brings in at 50,000 events a second, room for a reader that the machine keeps off its
// core while the engine publishes fast, not for one that stopped. A publisher that a shared
// machine held off its own core for a tenth of a second or more sends what fell due meanwhile
// within a millisecond or two, before any reader gets a core again: a ring a quarter this size
// overflowed under such bursts at 50,000 a second, and readers that kept up were resynced.
inline constexpr std::size_t kHeldEvents = 32768;
// How long a reader may stay more than its bus's capacity of events behind before it is told to
// resync: far longer than a busy machine keeps a runnable thread waiting for a core (tens of
// milliseconds), short enough that a reader that stopped reading is not fed stale events.
inline constexpr std::chrono::milliseconds kLagGrace{500};

// An event as the channel holds it: a plain value, so readers copy it out of the ring without a
// lock. Owner ids (UUIDs in practice) travel inline; a longer one waits in LongOwners. With the
// ring's sequence number an event fills one cache line.
struct WireEvent {
  static constexpr std::size_t kInlineOwner = 41;
  enum class Owner : std::uint8_t { kNone, kInline, kLong };

  // Milliseconds of the system's coarse monotonic clock, wrapping every 49 days: ages are
  // differences of two readings taken as unsigned 32-bit.
  static std::uint32_t clock_ms();

  std::uint64_t revision = 0;
  std::uint32_t published_ms = 0;  // clock_ms() when it was published
  EventKind kind = EventKind::kRecording;
  Owner owner = Owner::kNone;
  std::uint8_t owner_size = 0;  // of an inline owner
  std::array<char, kInlineOwner> owner_text{};
};
static_assert(sizeof(WireEvent) == 56);

// The owners too long for a WireEvent, by revision, as long as the ring may still hold their
// events: at most kHeldEvents of them.
class LongOwners {
 public:
  // In revision order: the sender's turn orders the calls.
  void put(std::uint64_t revision, std::string_view owner);
  // None once the ring has moved on by kHeldEvents since that event: the reader lost it and
  // resyncs.
  std::optional<std::string> get(std::uint64_t revision) const;
  std::size_t size() const;

 private:
  struct Slot {
    std::uint64_t revision = 0;
    std::string owner;
  };
  mutable std::mutex mutex_;
  std::deque<Slot> slots_;  // guarded by mutex_; rising revisions
};

// One subscriber of the event bus. It ends for good (next answers none) when it is closed, when
// the engine shuts down, or when the bus itself is gone and everything sent has been read.
class EventSubscription {
 public:
  // The answer of the blocking form.
  enum class WaitStatus { kEvent, kEnded, kTimedOut };
  struct Waited {
    WaitStatus status = WaitStatus::kEnded;
    std::optional<EngineEvent> event;  // set exactly when status is kEvent
  };

  // A reader more than `capacity` events behind for longer than `lag_grace`, or more than
  // kHeldEvents behind, gets one "resync" and continues with the newest `capacity` events.
  EventSubscription(runtime::BroadcastReceiver<WireEvent> receiver,
                    std::shared_ptr<const std::atomic<std::uint64_t>> revision,
                    std::shared_ptr<const LongOwners> long_owners, runtime::CancellationToken cancel,
                    std::size_t capacity, std::chrono::milliseconds lag_grace = kLagGrace);
  EventSubscription(EventSubscription&&) noexcept;
  EventSubscription& operator=(EventSubscription&&) = delete;
  ~EventSubscription();

  // The next event, a "resync" event in place of events lost to falling behind, or none when
  // the subscription has ended.
  asio::awaitable<std::optional<EngineEvent>> next();
  // The same, for a thread outside the runtime (the binding layer), waiting at most `timeout`;
  // a wait that starts once `stop` holds, or that wake() ends, answers kTimedOut.
  Waited next_for(std::chrono::milliseconds timeout, const std::function<bool()>& stop = {});
  // Ends the blocking waits in progress without ending the subscription: the waiter's own stop
  // condition, set before this call, keeps it from waiting again. Any thread.
  void wake() { reader_->receiver.wake(); }

  // Ends the subscription: a next in progress, or any later one, answers none. Any thread.
  void close();
  bool is_closed() const { return reader_->cancel.is_cancelled(); }

 private:
  enum class Poll { kEvent, kEnded, kEmpty };

  // Pinned on the heap so that moving a subscription never moves state a waiter refers to.
  struct Reader {
    Reader(runtime::BroadcastReceiver<WireEvent> r,
           std::shared_ptr<const std::atomic<std::uint64_t>> rev,
           std::shared_ptr<const LongOwners> l, runtime::CancellationToken c, std::size_t cap,
           std::chrono::milliseconds grace)
        : receiver(std::move(r)), revision(std::move(rev)), long_owners(std::move(l)),
          cancel(std::move(c)), capacity(cap),
          lag_grace_ms(static_cast<std::uint32_t>(grace.count())) {}
    // Held only for non-blocking steps: readers of one subscription take turns, each event goes
    // to one of them.
    std::mutex mutex;
    runtime::BroadcastReceiver<WireEvent> receiver;  // guarded by mutex (its cursor)
    // Events taken from the channel in one go and not yet handed out; taking them counts as
    // reading them, so their long owners are taken with them: a reader keeping up with the
    // channel never loses one while it hands out the rest of its batch.
    std::array<WireEvent, 64> batch;  // guarded by mutex
    std::array<std::optional<std::string>, 64> batch_owners;  // guarded by mutex; long owners
    std::size_t batch_size = 0;       // guarded by mutex
    std::size_t batch_next = 0;       // guarded by mutex
    std::shared_ptr<const std::atomic<std::uint64_t>> revision;
    std::shared_ptr<const LongOwners> long_owners;
    runtime::CancellationToken cancel;
    const std::uint64_t capacity;
    const std::uint32_t lag_grace_ms;
  };

  Poll poll(std::optional<EngineEvent>& out);
  // Takes the next batch from the channel under the reader's lock. None when the batch holds
  // events to hand out; otherwise poll's answer (with a resync in `out` when the reader lost
  // events or stayed behind too long).
  std::optional<Poll> take_batch(std::optional<EngineEvent>& out);
  // Stands for events the reader lost; carries the latest revision handed out.
  static EngineEvent resync(const Reader& reader);

  std::unique_ptr<Reader> reader_;
};

}  // namespace pellix::events
