#pragma once

// Puts the captures of a library that an earlier run left without warning into a consistent
// state, once per open, before any job runs:
//   1. captures deleted but not purged are purged, with the recordings that belong to them;
//   2. every recording gets an audio capture item (libraries from before capture items);
//   3. live captures lose leftover model-input images and removal errors, captures cut off
//      while capturing or finalizing become "needs_recovery", and audio captures of a parent
//      capture count as attached recordings;
//   4. visual AI jobs left open are settled; those waiting for a provider are handed back for the
//      AI work queue.
// Every step is safe to repeat: a failure ends the recovery (and the open) with that error, and
// the next open starts it again from the beginning.

#include <expected>
#include <vector>

#include "records/screen_result_records.h"

#include "service/engine_state.h"

namespace pellix::capture {

inline constexpr std::string_view kModelInputPrefix = "model-input-";
inline constexpr std::string_view kModelInputSuffix = ".png";
inline constexpr std::string_view kLiveAnalysisRequiredText = "manual_screen_analysis_required";
inline constexpr std::string_view kOnDeviceProvider = "apple";

// Runs on the opening thread against the engine being built; nothing else touches the library
// meanwhile. Returns the work waiting for a provider or for setup, unchanged, in storage order.
// `every_recording_has_item`, known by the opening already (store::items_name_every_recording
// over the cached recordings), skips step 2, which would find no recording to give an item.
std::expected<std::vector<records::VisualWork>, engine::EngineError> recover_at_open(
    engine::EngineState& engine, bool every_recording_has_item);

}  // namespace pellix::capture
