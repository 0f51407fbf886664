#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/use_case_error.h"
#include "core/planning/analysis_flow.h"
#include "records/plan_records.h"
#include "records/provenance_records.h"

// Turns an analysis request into an execution plan of typed jobs. A pure function: no I/O, no
// clock, no random values; the caller stores and runs the plan.
namespace pellix::planning {

inline constexpr std::string_view kInvalidAnalysisRequest = "Invalid analysis request";
inline constexpr std::string_view kDuplicateRequestedOutput = "Duplicate requested output";
inline constexpr std::string_view kNoDeclaredFlow = "No declared flow for the requested output";
inline constexpr std::string_view kFlowProducedNoOutput = "Flow produced no output";
inline constexpr std::string_view kModelCapabilityNotSupported = "model_capability_not_supported";
// A planned output served by a stored artifact names it with this prefix instead of a job id.
inline constexpr std::string_view kArtifactJobPrefix = "artifact:";
inline constexpr std::size_t kMaxRequestedOutputs = 6;

// What a step is resolved against: the selection of the output being planned, the request and
// the executors the engine resolved from the user's selections.
struct PlanningContext {
  const records::InferenceSelection& selection;
  const records::AnalysisRequest& request;
  std::span<const records::ExecutorSpec> executors;
};

// The first executor whose selection equals the step's (field by field, speed included) and
// whose model supports the step; nullptr when the step cannot run.
const records::ExecutorSpec* resolve_step(const PlanningContext& context, const FlowStep& step);

// Plans every requested output through the first of its candidate flows whose steps can all
// run. With `text_inputs_only` a flow whose translation or summary step reads an image or audio
// is passed over (screen frames are planned this way). Stored transcripts and recognized
// documents of the source are reused unless their contract is forced.
core::UseCaseResult<records::ExecutionPlan> build_plan_with_policy(
    const records::AnalysisRequest& request, records::SourceSnapshot source,
    std::span<const records::ArtifactRef> artifacts,
    std::span<const records::ExecutorSpec> executors, std::string plan_id, bool text_inputs_only);

core::UseCaseResult<records::ExecutionPlan> build_plan(
    const records::AnalysisRequest& request, records::SourceSnapshot source,
    std::span<const records::ArtifactRef> artifacts,
    std::span<const records::ExecutorSpec> executors, std::string plan_id);

}  // namespace pellix::planning
