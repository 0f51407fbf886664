/*
 * Turns kinds into names and bytes into kinds, relying on gapless enum values.
 */
#include "events/engine_event.h"

#include <array>

namespace pellix::events {
namespace {

// Indexed by enum value, so keep EventKind's order; a missing name compiles as empty.
constexpr std::array<std::string_view, kEventKindCount> kKindNames = {
    "recording", "analysis", "ai_progress", "job_activity", "deleted", "resync",
};

}  // namespace

std::string_view event_kind_name(EventKind kind) {
  return kKindNames[static_cast<std::uint8_t>(kind)];
}

std::optional<EventKind> event_kind_from_code(std::uint8_t code) {
  // The cast itself checks nothing, so 6 must stop here.
  if (code >= kEventKindCount) return std::nullopt;
  return static_cast<EventKind>(code);
}

}  // namespace pellix::events
