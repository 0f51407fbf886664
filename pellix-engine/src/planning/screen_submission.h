#pragma once

// Screen captures reaching analysis: a captured frame analysed with its capture's stored
// settings, the frame a running capture shows right now analysed with settings just chosen (its
// plan replaces the capture's previous current-screen plan), and one kind of AI work on a capture
// answered by an equivalent active job when one exists, else by a new plan.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "planning/plan_outputs.h"
#include "records/plan_records.h"
#include "records/screen_result_records.h"

namespace pellix::planning::service {

inline constexpr std::string_view kScreenNoLongerActiveText = "Screen capture is no longer active";
inline constexpr std::string_view kNoOutputsSelectedText = "No analysis outputs selected";
inline constexpr std::string_view kScreenMediaDiscardingText = "Original screen media is being discarded";
inline constexpr std::string_view kInvalidVisualOperationText = "Invalid visual operation";

// The request of a screen frame under the capture's settings; never fails.
records::AnalysisRequest screen_request(std::string_view item_id, const records::ScreenFrame& frame,
                                        const records::ScreenSettings& settings);

// None when the capture's settings ask for nothing.
std::expected<std::optional<records::AnalysisPlanSnapshot>, engine::EngineError>
submit_screen_frame(engine::EngineState& engine, const records::ScreenFrame& frame);

std::expected<records::AnalysisPlanSnapshot, engine::EngineError> analyze_current_screen(
    const EngineRef& engine, const records::ScreenFrame& frame, records::ScreenSettings settings,
    records::TranslationContext context = {});

std::expected<records::AIJob, engine::EngineError> submit_visual_job(
    const EngineRef& engine, const records::VisualJobRequest& request);

// Stores the new plan, then cancels what the previous current-screen plan still runs. The
// caller holds the admission lock.
std::expected<records::ExecutionPlan, engine::EngineError> replace_current_plan(
    const EngineRef& engine, records::ExecutionPlan plan, std::optional<std::string> previous);

}  // namespace pellix::planning::service
