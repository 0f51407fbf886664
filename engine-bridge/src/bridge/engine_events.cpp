/*
 * Turns the binding's change events into typed updates, handing each out through a future that the
 * binding's callback completes.
 */
#include "bridge/engine_events.h"

#include <QPromise>

namespace pellix::bridge {
namespace {
// Listed in the enumerators' order, since the index found is cast straight to the kind:
// "recording" at index 3 becomes EngineUpdateKind::recording.
constexpr std::string_view kRaw[] = {"job_activity", "ai_progress", "analysis",
                                     "recording",    "deleted",     "resync"};
}  // namespace

EngineUpdateKind update_kind_from(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kRaw); ++i) {
    if (kRaw[i] == text) return static_cast<EngineUpdateKind>(i);
  }
  return EngineUpdateKind::resync;
}

EngineUpdate from_binding(const wire::FfiEngineEvent& event) {
  return EngineUpdate{update_kind_from(event.kind), event.revision, event.recording_id,
                      event.requires_resync};
}

EngineEventSubscription::~EngineEventSubscription() { raw_->close(); }

QFuture<std::optional<EngineUpdate>> EngineEventSubscription::next() {
  // The callback holds a share of the promise, so it outlives this call; an empty event finishes
  // the future with nullopt, marking the stream's end.
  auto promise = std::make_shared<QPromise<std::optional<EngineUpdate>>>();
  QFuture<std::optional<EngineUpdate>> future = promise->future();
  promise->start();
  raw_->next([promise](std::optional<wire::FfiEngineEvent> event) {
    promise->addResult(event ? std::optional(from_binding(*event)) : std::nullopt);
    promise->finish();
  });
  return future;
}

void EngineEventSubscription::close() { raw_->close(); }

}  // namespace pellix::bridge
