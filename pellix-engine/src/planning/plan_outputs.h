#pragma once

// Stored plans as the UI layer sees them, and changes of one output of a stored plan: a retry
// runs again the jobs the output depends on that failed, were cancelled or never ran; a
// cancellation marks the output cancelled and stops the jobs only it needs. Each change raises
// the output's generation, so earlier action tokens turn stale.
//
// retry_plan_output and cancel_plan_output take the admission lock; retry_output and
// cancel_output expect their caller to hold it. Snapshots take no lock.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "records/plan_records.h"
#include "service/engine_state.h"

namespace pellix::planning::service {

inline constexpr std::string_view kUnknownPlanOutputText = "Unknown plan output";
inline constexpr std::string_view kWaitForCancellationText = "Wait for cancellation to settle";
inline constexpr std::string_view kWaitForRequestText = "Wait for the request to settle";
inline constexpr std::string_view kMissingSavedJobText = "Missing saved job";
inline constexpr std::string_view kAudioInputDiscardedText = "Audio input was discarded";
inline constexpr std::string_view kRecordingAudioUnavailableText = "Recording audio is unavailable";
inline constexpr std::string_view kScreenInputUnavailableText = "Original screen input is unavailable";

using EngineRef = std::shared_ptr<engine::EngineState>;

std::expected<records::AnalysisPlanSnapshot, engine::EngineError> analysis_plan_snapshot(
    engine::EngineState& engine, std::string_view plan_id);
// The same for a plan as the library holds it (one just stored): the plan is not read again.
std::expected<records::AnalysisPlanSnapshot, engine::EngineError> analysis_plan_snapshot(
    engine::EngineState& engine, const records::ExecutionPlan& plan);
// The snapshot of a plan from its jobs' records and its cancelled outputs as they stand; reads
// nothing.
records::AnalysisPlanSnapshot analysis_plan_snapshot(
    const records::ExecutionPlan& plan, std::vector<records::AIJob> jobs,
    const std::vector<records::ArtifactContract>& cancelled);
std::expected<std::optional<records::AnalysisPlanSnapshot>, engine::EngineError>
latest_analysis_plan(engine::EngineState& engine, std::string_view owner_id);
// The owner's 100 newest plans, newest first.
std::expected<std::vector<records::AnalysisPlanSnapshot>, engine::EngineError> analysis_plans(
    engine::EngineState& engine, std::string_view owner_id);

// The output's job, then each job it reads from, while that job belongs to the plan (a cycle
// stops at the first id seen again).
std::vector<std::string> output_job_chain(const std::vector<records::PlannedJob>& jobs,
                                          std::string_view job_id);

// Whether the output made by the job may be retried now.
std::expected<void, engine::EngineError> check_retry(engine::EngineState& engine,
                                                     const records::ExecutionPlan& plan,
                                                     std::string_view job_id);

std::expected<records::AnalysisPlanSnapshot, engine::EngineError> retry_output(
    const EngineRef& engine, std::string_view plan_id, records::ArtifactContract contract);
std::expected<void, engine::EngineError> cancel_output(const EngineRef& engine,
                                                       std::string_view plan_id,
                                                       records::ArtifactContract contract);
std::expected<records::AnalysisPlanSnapshot, engine::EngineError> retry_plan_output(
    const EngineRef& engine, std::string_view plan_id, records::ArtifactContract contract);
std::expected<void, engine::EngineError> cancel_plan_output(const EngineRef& engine,
                                                            std::string_view plan_id,
                                                            records::ArtifactContract contract);

// Cancels one job whatever its work; the caller holds the admission lock.
std::expected<void, engine::EngineError> cancel_ai_job(const EngineRef& engine,
                                                       std::string_view job_id);

}  // namespace pellix::planning::service
