#pragma once

// The planning service's own state, one per engine, made at open: the output generations behind
// action tokens, and the manual-input service's planning calls, which the planning service hands
// requests whose source is a manual input's bundle.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "planning/action_runtime.h"
#include "records/ai_records.h"
#include "records/plan_records.h"
#include "service/engine_state.h"
#include "storage/analysis_job_rows.h"

namespace pellix::planning {

inline constexpr std::string_view kManualPlanningUnavailableText =
    "Manual input analysis is not available";

// A plan as its admission stored it, with the record of each of its jobs as stored.
struct AdmittedPlan {
  records::ExecutionPlan plan;
  std::vector<records::AIJob> jobs;
};

// The manual-input service's side of plans. Filled by that service when the engine opens, before
// any request arrives; an unfilled call refuses with InvalidState kManualPlanningUnavailableText.
struct ManualPlanning {
  using Plan = std::function<std::expected<records::ExecutionPlan, engine::EngineError>(
      engine::EngineState&, const records::AnalysisRequest&)>;
  // The unsaved plan of the request.
  Plan preview;
  // Admitted under the shared queue limit, stored and queued; called under the admission lock.
  // It answers with what it stored, so that the reply to a submission reads nothing back.
  std::function<std::expected<AdmittedPlan, engine::EngineError>(engine::EngineState&,
                                                                 const records::AnalysisRequest&)>
      submit;
  // The job row ("manual" work) that runs the job again, as stored now.
  std::function<std::expected<store::JobRow, engine::EngineError>(engine::EngineState&,
                                                                  std::string_view)>
      load_work;
  // What blocks a retry of the job, if anything.
  std::function<std::expected<void, engine::EngineError>(engine::EngineState&, std::string_view)>
      check_retry;
  // Cancels the job; called under the admission lock.
  std::function<std::expected<void, engine::EngineError>(engine::EngineState&, std::string_view)>
      cancel;
};

// The audio analysis's request of a recording for one output (with the recording's settings:
// language, template, selections), which the automatic summary admits. Filled by the audio
// analysis at open; unfilled, no automatic summary is admitted.
using RecordingRequest = std::function<std::expected<records::AnalysisRequest, engine::EngineError>(
    engine::EngineState&, std::string_view, records::ArtifactContract)>;

class PlanningState;

// The planning state of the engine, made on first use for the engine's run (named by the id the
// engine draws at open), so every run starts with fresh generations.
std::shared_ptr<PlanningState> planning_of(engine::EngineState& engine);
// Drops the state of the engine's run; a later use makes a fresh one.
void forget_planning(engine::EngineState& engine);

class PlanningState {
 public:
  explicit PlanningState(std::string runtime_id) : actions(std::move(runtime_id)) {}
  ActionRuntime actions;
  ManualPlanning manual;
  RecordingRequest recording_request;

  // Whether a failed dispatch pass is news. A published event wakes the AI worker, whose next
  // pass would fail the same way again: the same failure is told once, until a pass succeeds.
  bool dispatch_failure_changed(std::optional<std::string> failure) {
    std::lock_guard lock(dispatch_mutex_);
    if (last_dispatch_failure_ == failure) return false;
    last_dispatch_failure_ = std::move(failure);
    return last_dispatch_failure_.has_value();
  }

 private:
  std::mutex dispatch_mutex_;
  std::optional<std::string> last_dispatch_failure_;  // guarded by dispatch_mutex_
};

}  // namespace pellix::planning
