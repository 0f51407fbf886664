#include "events/event_bus.h"

#include <algorithm>
#include <utility>

namespace pellix::events {

EventBus::EventBus(std::size_t capacity, jobs::WorkSignal work_signal,
                   std::chrono::milliseconds lag_grace)
    : shared_(std::make_shared<Shared>(std::clamp(capacity, kMinEventCapacity, kMaxEventCapacity),
                                       std::move(work_signal), lag_grace)) {}

std::uint64_t EventBus::publish(EventKind kind, std::optional<std::string_view> owner) const {
  if (wakes_work_signal(kind)) {
    if (owner) {
      shared_->work_signal.touch(*owner);
    } else {
      shared_->work_signal.notify();
    }
  }
  return send(kind, owner);
}

std::uint64_t EventBus::publish_step(EventKind kind, std::string_view owner) const {
  return send(kind, owner);
}

std::uint64_t EventBus::send(EventKind kind, std::optional<std::string_view> owner) const {
  std::uint64_t revision = 0;
  // The revision is taken during the sender's turn, so every subscriber sees increasing
  // revisions even when several threads publish at once.
  shared_->sender.send_with([&](WireEvent& wire) {
    revision = shared_->revision->fetch_add(1, std::memory_order_acq_rel) + 1;
    wire.revision = revision;
    wire.published_ms = WireEvent::clock_ms();
    wire.kind = kind;
    if (!owner) return;
    if (owner->size() <= WireEvent::kInlineOwner) {
      wire.owner = WireEvent::Owner::kInline;
      wire.owner_size = static_cast<std::uint8_t>(owner->size());
      std::copy(owner->begin(), owner->end(), wire.owner_text.begin());
    } else {
      wire.owner = WireEvent::Owner::kLong;
      shared_->long_owners->put(revision, *owner);
    }
  });
  return revision;
}

EventSubscription EventBus::subscribe() const {
  // The token is made first: a shutdown racing this call either cancels it through its parent
  // or has already cancelled the parent, which makes it born cancelled.
  runtime::CancellationToken cancel = shared_->shutdown.child();
  return EventSubscription(shared_->sender.subscribe(), shared_->revision, shared_->long_owners,
                           std::move(cancel), shared_->capacity, shared_->lag_grace);
}

void EventBus::shutdown() const {
  shared_->shutdown.cancel();
  // Blocked threads are not registered with the token; they look again and find it cancelled.
  shared_->sender.wake_all_receivers();
}

}  // namespace pellix::events
