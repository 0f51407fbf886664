#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellix::events {

// What changed, as the UI layer is told: it re-reads the state the kind names.
enum class EventKind : std::uint8_t {
  kRecording = 0,
  kAnalysis = 1,
  kAiProgress = 2,
  kJobActivity = 3,
  kDeleted = 4,
  kResync = 5,  // never published: made for a subscriber that fell behind
};

inline constexpr std::uint8_t kEventKindCount = 6;

// "recording", "analysis", "ai_progress", "job_activity", "deleted" or "resync".
std::string_view event_kind_name(EventKind kind);
// The kind of a code 0..5; none for any other byte.
std::optional<EventKind> event_kind_from_code(std::uint8_t code);

// Whether publishing the kind wakes the work signal: changes that running or waiting work may
// depend on do, the progress and job-activity chatter the UI alone follows does not.
constexpr bool wakes_work_signal(EventKind kind) {
  return kind != EventKind::kAiProgress && kind != EventKind::kJobActivity &&
         kind != EventKind::kResync;
}

// One change notification.
struct EngineEvent {
  std::optional<std::string> recording_id;  // the owner concerned, when the change has one
  std::uint64_t revision = 0;               // unique, handed out by the bus from 1
  EventKind kind = EventKind::kRecording;

  bool requires_resync() const { return kind == EventKind::kResync; }
  bool operator==(const EngineEvent&) const = default;
};

}  // namespace pellix::events
