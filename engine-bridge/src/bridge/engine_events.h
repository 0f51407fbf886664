#pragma once

// The engine's change notifications as a stream of updates the UI layer awaits one by one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QFuture>

#include "bindings/engine_handle.h"

namespace pellix::bridge {

enum class EngineUpdateKind : std::uint8_t {
  job_activity,
  ai_progress,
  analysis,
  recording,
  deleted,
  resync
};

// The case whose raw value is `text` exactly; anything else is resync.
EngineUpdateKind update_kind_from(std::string_view text);

struct EngineUpdate {
  EngineUpdateKind kind = EngineUpdateKind::resync;
  std::uint64_t revision = 0;
  std::optional<std::string> recording_id;
  bool requires_resync = false;
  bool operator==(const EngineUpdate&) const = default;
};

EngineUpdate from_binding(const wire::FfiEngineEvent& event);

// Shared by whoever holds it; the last holder closes the engine's subscription and frees it.
class EngineEventSubscription {
 public:
  explicit EngineEventSubscription(std::unique_ptr<bindings::EngineSubscription> raw)
      : raw_(std::move(raw)) {}
  ~EngineEventSubscription();
  EngineEventSubscription(const EngineEventSubscription&) = delete;
  EngineEventSubscription& operator=(const EngineEventSubscription&) = delete;

  // The next update, or none once the stream has ended. One listener awaits one at a time.
  QFuture<std::optional<EngineUpdate>> next();
  void close();

 private:
  std::unique_ptr<bindings::EngineSubscription> raw_;
};

}  // namespace pellix::bridge
