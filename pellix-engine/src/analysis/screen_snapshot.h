#pragma once

// The analysis state of one screen capture item as the UI layer reads it: the item, its current
// screen document, the latest translation and summaries, its AI progress and the executions of
// its plans, read again until nothing of them moved meanwhile.

#include <expected>
#include <string_view>

#include "base/engine_error.h"
#include "records/screen_snapshot.h"
#include "service/engine_state.h"

namespace pellix::analysis {

// Taken under the AI admission lock; InvalidState "analysis_snapshot_changed" when eight reads
// in a row saw a change.
std::expected<records::ScreenSnapshot, engine::EngineError> screen_snapshot(
    engine::EngineState& engine, std::string_view item_id);

}  // namespace pellix::analysis
