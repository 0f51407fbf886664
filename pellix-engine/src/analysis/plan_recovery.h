#pragma once

// At open, after the stores settled what the last stop left running: every recording's latest
// transcription run and summary job that may still run is given a plan when it has none, so the
// plan views show it and its output can be retried through them.

#include <expected>

#include "base/engine_error.h"
#include "service/engine_state.h"

namespace pellix::analysis {

inline constexpr std::string_view kSummaryFlow = "transcript.summary";

// Recordings newest first. A summary job whose selection no longer binds to a model is stored
// Failed with the reason instead of failing the open; a recording whose analysis cannot be read
// is passed over; other store errors end the open.
std::expected<void, engine::EngineError> recover_plans(engine::EngineState& engine);

}  // namespace pellix::analysis
