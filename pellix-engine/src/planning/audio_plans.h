#pragma once

// The audio side of analysis plans, kept with the planning service because it plans and admits
// through it: the work rows of a plan's transcription and summary jobs, the reuse of a still
// active transcription run, the plan a run made outside the planner is given, the automatic
// summary a recording's settings ask for, and the pass that turns stored audio work into running
// work (once per pass of the AI worker, before the worker takes the admission lock).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "records/plan_records.h"
#include "records/transcription_records.h"
#include "scheduling/scheduler.h"
#include "service/engine_state.h"
#include "storage/analysis_job_rows.h"

namespace pellix::analysis {

inline constexpr std::string_view kInvalidAudioPlanOperationText = "Invalid audio plan operation";

template <class T>
using PlanResult = std::expected<T, engine::EngineError>;

records::TranscriptionRun new_transcription_run(std::string recording_id,
                                                records::RecognitionLanguage language,
                                                records::TranscriptionTiming timing,
                                                const std::vector<records::AudioSource>& sources,
                                                std::uint64_t expected_frames);

scheduling::SchedulerRequest new_generation_request(std::string request_id, std::string owner_id,
                                                    records::AIKind kind,
                                                    records::InferenceSelection selection,
                                                    std::uint64_t created_at_ms, bool first);

// The recording's latest run when it is in `language` and still to run or running.
PlanResult<std::optional<std::string>> reusable_transcription_run(engine::EngineState& engine,
                                                                  std::string_view recording_id,
                                                                  records::RecognitionLanguage language);

// The work row of a planned "transcription" or "summary" job of a recording's plan.
PlanResult<planning::store::JobRow> audio_job_work(engine::EngineState& engine,
                                                   const records::ExecutionPlan& plan,
                                                   const records::PlannedJob& job);
// Stores it, registers its progress and wakes the dispatch.
PlanResult<void> save_audio_plan_job(engine::EngineState& engine,
                                     const records::ExecutionPlan& plan,
                                     const records::PlannedJob& job);

// A run the planner did not make gets a plan of its own, so the plan views show it.
PlanResult<void> ensure_run_plan(engine::EngineState& engine, const records::TranscriptionRun& run);

// Admits the recording's automatic summary when its settings ask for one and none exists yet.
// Takes the admission lock.
PlanResult<void> admit_automatic_summary(engine::EngineState& engine, std::string_view recording_id);

// One pass; a failure names the owner it happened for (empty when none).
std::expected<void, std::pair<std::string, engine::EngineError>> dispatch_pass(
    engine::EngineState& engine);
// The pass as the AI worker runs it: a failure is published as "ai_progress" for its owner.
void run_dispatch_pass(engine::EngineState& engine);

}  // namespace pellix::analysis
