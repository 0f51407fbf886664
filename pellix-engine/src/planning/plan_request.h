#pragma once

// An analysis request turned into a complete, unsaved plan: every output's selection normalised
// for its operation with its model's default effort, the source resolved, the targets resolved
// against the provider registry (the on-device recognition and transcription first), at most one
// stored artifact offered for reuse, the flows chosen by the core planner, and each summary and
// translation job given the policy it will run with. Reads the library and the registry; writes
// nothing.

#include <expected>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "planning/service_result.h"
#include "records/plan_records.h"
#include "service/engine_state.h"

namespace pellix::planning::service {

inline constexpr std::string_view kRecordingAudioDiscardedText = "Recording audio was discarded";

// The operation that produces a requested output contract.
records::AIKind operation_kind(records::ArtifactContract contract);

// The selection of each output as planning uses it: normalised for the output's operation (an
// "apple" selection gets its on-device model, a Codex alias its model id), then given its model's
// default effort. Never fails.
records::InferenceSelection normalised_selection(engine::EngineState& engine,
                                                 const records::InferenceSelection& selection,
                                                 records::ArtifactContract contract);

// `visual_job` passes over flows whose translation or summary reads the image or audio itself.
Result<records::ExecutionPlan> plan_request(engine::EngineState& engine,
                                            records::AnalysisRequest request, bool visual_job);

// The snapshot of an unsaved plan: every output and job "Queued".
records::AnalysisPlanSnapshot preview_snapshot(const records::ExecutionPlan& plan);

}  // namespace pellix::planning::service
