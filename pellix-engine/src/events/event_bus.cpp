#include "events/event_bus.h"

#include <algorithm>
#include <utility>

namespace pellix::events {

EventBus::EventBus(std::size_t capacity, jobs::WorkSignal work_signal)
    : shared_(std::make_shared<Shared>(
          std::clamp(capacity, kMinEventCapacity, kMaxEventCapacity), std::move(work_signal))) {}

std::uint64_t EventBus::publish(EventKind kind, std::optional<std::string> owner) const {
  if (wakes_work_signal(kind)) {
    if (owner) {
      shared_->work_signal.touch(*owner);
    } else {
      shared_->work_signal.notify();
    }
  }
  std::uint64_t revision = 0;
  std::shared_ptr<const std::string> text =
      owner ? std::make_shared<const std::string>(std::move(*owner)) : nullptr;
  // The overwritten slot's text is freed after the channel's lock is released.
  std::shared_ptr<const std::string> overwritten;
  // The revision is taken inside the channel's lock, so every subscriber sees increasing
  // revisions even when several threads publish at once.
  shared_->sender.send_with([&](WireEvent& slot) {
    revision = shared_->revision->fetch_add(1, std::memory_order_acq_rel) + 1;
    slot.revision = revision;
    slot.kind = kind;
    overwritten = std::exchange(slot.owner, std::move(text));
  });
  return revision;
}

EventSubscription EventBus::subscribe() const {
  // The token is made first: a shutdown racing this call either cancels it through its parent
  // or has already cancelled the parent, which makes it born cancelled.
  runtime::CancellationToken cancel = shared_->shutdown.child();
  return EventSubscription(shared_->sender.subscribe(), shared_->revision, std::move(cancel));
}

void EventBus::shutdown() const {
  shared_->shutdown.cancel();
  // Blocked threads are not registered with the token; they look again and find it cancelled.
  shared_->sender.wake_all_receivers();
}

}  // namespace pellix::events
