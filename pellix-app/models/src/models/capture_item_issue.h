#pragma once

// What the screen section says of a capture item's stored failure. A video that was kept and
// plays is no failure to load: its capture ended early (the sharing was stopped, the library's
// disk filled), and it says so. The stored text was written in the language of the moment it
// was stored, or is the engine's or the screen stream's own; it is shown in the window's.

#include <optional>

#include "bridge/capture_records.h"
#include "models/presentation_issue.h"

namespace pellix::app {

std::optional<PresentationIssue> capture_item_issue(const bridge::CaptureItem& item);

}  // namespace pellix::app
