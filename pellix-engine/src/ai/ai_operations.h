#pragma once

// The engine operations of the AI work queue that the binding surface exposes: the overview of
// all AI work, the on-device capabilities the UI layer reports, retry and cancel of screen-image
// jobs, closing a capture's live screen input for analysis, and installing the model image
// provider. Each takes the admission lock where it changes AI job state, and blocks its caller
// briefly: call them from outside the engine's runtime.

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "inference/foreign_model_image_provider.h"
#include "records/ai_records.h"
#include "service/engine_state.h"

namespace pellix::ai {

inline constexpr std::size_t kOverviewJobLimit = 100;
inline constexpr std::string_view kCapturePriority = "capture_priority";

std::expected<records::AIOverview, engine::EngineError> ai_overview(engine::EngineState& engine);
// The overview as a change of one owner leaves it: the same resources, models, capabilities and
// providers, and only that owner's jobs (with their sources), which replace the ones it had.
std::expected<records::AIOverview, engine::EngineError> ai_overview_of(engine::EngineState& engine,
                                                                       std::string_view owner_id);
std::expected<void, engine::EngineError> set_ai_capabilities(
    engine::EngineState& engine, std::vector<records::AICapability> capabilities);
std::expected<records::AIJob, engine::EngineError> retry_visual_job(engine::EngineState& engine,
                                                                    std::string_view job_id);
std::expected<void, engine::EngineError> request_cancel_visual(engine::EngineState& engine,
                                                               std::string_view job_id);
// The same for a caller that already holds the admission lock.
std::expected<void, engine::EngineError> cancel_visual_locked(engine::EngineState& engine,
                                                              std::string_view job_id);
void close_current_screen_input(engine::EngineState& engine, std::string_view owner_id);
std::expected<void, engine::EngineError> install_model_image_provider(
    engine::EngineState& engine, std::shared_ptr<engine::ForeignModelImageProvider> provider);

}  // namespace pellix::ai
