#pragma once

// What the audio analysis asks of the planning service: planning, admitting and storing a
// request; running one output of a stored plan again; and the execution states of an owner's
// plans. The planning service builds on the audio analysis, so it hands these calls in when the
// engine opens instead of being included here.

#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "records/activity_records.h"
#include "records/plan_records.h"
#include "records/transcription_records.h"

namespace pellix::analysis {

inline constexpr std::string_view kPlanningUnavailableText = "Analysis planning is not running";

struct PlanningCalls {
  // Checks the owner's media, admits the request under the shared queue limit, plans and stores
  // it; the stored plan with its jobs.
  std::function<std::expected<records::ExecutionPlan, engine::EngineError>(
      records::AnalysisRequest)>
      submit_request;
  std::function<std::expected<void, engine::EngineError>(std::string_view plan_id,
                                                         records::ArtifactContract contract)>
      retry_output;
  // Gives a run the planner did not make a plan of its own; nothing when it is in one.
  std::function<std::expected<void, engine::EngineError>(const records::TranscriptionRun& run)>
      ensure_run_plan;
  // Admits the recording's automatic summary when its settings ask for one; called with the AI
  // admission lock already held (by the media retention gate), so it must not take it again.
  std::function<std::expected<void, engine::EngineError>(std::string_view recording_id)>
      admit_automatic_summary;
  // Of every plan of the owner, in plan order then output order.
  std::function<std::expected<std::vector<records::AnalysisExecutionSnapshot>,
                              engine::EngineError>(std::string_view owner_id)>
      output_actions;
};

}  // namespace pellix::analysis
