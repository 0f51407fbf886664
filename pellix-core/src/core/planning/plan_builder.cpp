/*
 * Plans each requested output in turn, into one shared list of jobs. For an output it takes the
 * candidate flows, picks the first whose steps all find an executor, then walks the steps while a
 * binding tracks what the next step reads. A step is met by a stored artifact, by an equal job
 * already in the plan, or by a new job. The binding left after the last step names the output's
 * producer. Any error drops the whole plan, so callers never get a partial one.
 */
#include "core/planning/plan_builder.h"

#include <algorithm>
#include <optional>

#include "core/inference/inference_selection.h"
#include "core/models/model_runtime_info.h"

namespace pellix::planning {
namespace {

using records::AIKind;
using records::ArtifactContract;
using records::InputBinding;

core::UseCaseError invalid_input(std::string_view message) {
  return core::UseCaseError::invalid_input(std::string(message));
}

// The selection a step runs with, taken as the request has it (not normalised).
records::InferenceSelection step_selection(const PlanningContext& context, StepExecutor role) {
  // Searches the outputs in request order, and falls back to the default for the operation when
  // the contract was not requested.
  const auto first_output = [&](ArtifactContract contract, AIKind fallback) {
    for (const auto& output : context.request.outputs) {
      if (output.contract == contract) return output.selection;
    }
    return inference::default_for(fallback);
  };
  switch (role) {
    case StepExecutor::Recognition:
      return first_output(ArtifactContract::ocr_document, AIKind::recognition);
    case StepExecutor::Transcription:
      return first_output(ArtifactContract::transcript, AIKind::transcription);
    case StepExecutor::Output:
      break;
  }
  return context.selection;
}

// Recognition and transcription are left out on purpose: they turn media into text, so a text-only
// plan may still begin with them.
bool reads_media(const FlowStep& step) {
  return (step.operation == AIKind::translation || step.operation == AIKind::summary) &&
         (step.input == ArtifactContract::image || step.input == ArtifactContract::audio);
}

// Looks at the whole flow before any job is added, so a flow that fails at its second step leaves
// nothing behind in the plan.
bool can_run(const PlanningContext& context, const AnalysisFlow& flow, bool text_inputs_only) {
  return std::all_of(flow.steps.begin(), flow.steps.end(), [&](const FlowStep& step) {
    if (text_inputs_only && reads_media(step)) return false;
    return resolve_step(context, step) != nullptr;
  });
}

// A binding that still points at the raw source has no producer and yields nothing. A stored
// artifact "a1" yields "artifact:a1".
std::optional<std::string> produced_job_id(const InputBinding& binding) {
  if (const auto* job = std::get_if<InputBinding::JobOutput>(&binding.value)) return job->job_id;
  if (const auto* artifact = std::get_if<InputBinding::Artifact>(&binding.value)) {
    return std::string(kArtifactJobPrefix) + artifact->artifact.id;
  }
  return std::nullopt;
}

}  // namespace

// The result points into the caller's executor list, so it lasts only as long as that list. When
// several entries match, the earliest wins.
const records::ExecutorSpec* resolve_step(const PlanningContext& context, const FlowStep& step) {
  const records::InferenceSelection selection = step_selection(context, step.executor);
  for (const auto& executor : context.executors) {
    if (executor.selection == selection &&
        models::supports(executor.model, step.operation, step.input, step.output)) {
      return &executor;
    }
  }
  return nullptr;
}

core::UseCaseResult<records::ExecutionPlan> build_plan_with_policy(
    const records::AnalysisRequest& request, records::SourceSnapshot source,
    std::span<const records::ArtifactRef> artifacts,
    std::span<const records::ExecutorSpec> executors, std::string plan_id, bool text_inputs_only) {
  // One to six outputs are accepted, and the snapshot must have the owner and contract the request
  // names. This reads `source` before it is moved into the plan; later code uses plan.source.
  if (request.outputs.empty() || request.outputs.size() > kMaxRequestedOutputs ||
      request.owner_id != source.owner_id || request.source != source.contract) {
    return std::unexpected(invalid_input(kInvalidAnalysisRequest));
  }

  records::ExecutionPlan plan;
  plan.id = std::move(plan_id);
  plan.owner_id = request.owner_id;
  plan.catalog_version = 1;
  plan.source = std::move(source);
  plan.language = request.language;
  plan.scope = request.scope;
  plan.template_id = request.template_id;
  plan.template_version = 0;
  plan.live = request.live;
  plan.created_at_ms = 0;

  for (const auto& requested : request.outputs) {
    // Compares contracts only, so asking for the same output twice with different models is
    // refused as well.
    const bool duplicate = std::any_of(
        plan.outputs.begin(), plan.outputs.end(),
        [&](const records::PlannedOutput& o) { return o.contract == requested.contract; });
    if (duplicate) return std::unexpected(invalid_input(kDuplicateRequestedOutput));

    const auto candidates = candidate_flows(request.source, requested.contract);
    if (candidates.empty()) return std::unexpected(invalid_input(kNoDeclaredFlow));

    const PlanningContext context{requested.selection, request, executors};
    // Preference order decides among the runnable flows. For an image translation with a text-only
    // model, the direct flow fails on the image input and the recognizing flow is taken.
    const auto chosen = std::find_if(candidates.begin(), candidates.end(), [&](const auto* flow) {
      return can_run(context, *flow, text_inputs_only);
    });
    if (chosen == candidates.end()) {
      return std::unexpected(
          core::AnalysisError::unavailable(std::string(kModelCapabilityNotSupported)));
    }
    const AnalysisFlow& flow = **chosen;

    // What the next step reads: the source's own artifact if it has one, else the source by id.
    // Each step below replaces it with its result.
    InputBinding binding;
    if (plan.source.artifact) {
      binding.value = InputBinding::Artifact{*plan.source.artifact};
    } else {
      binding.value = InputBinding::Source{plan.source.id};
    }

    for (const auto& step : flow.steps) {
      // Cannot be null here: can_run resolved every step of the chosen flow against this same
      // context.
      const records::ExecutorSpec& executor = *resolve_step(context, step);
      // Forcing a contract only skips the stored artifacts. An equal job planned earlier for this
      // request is still shared.
      const bool forced =
          std::find(request.force.begin(), request.force.end(), step.output) != request.force.end();
      // Only recognition and transcription results are taken from storage; a translation or
      // summary is planned anew or shared within the plan.
      if ((step.operation == AIKind::transcription || step.operation == AIKind::recognition) &&
          !forced) {
        const auto stored =
            std::find_if(artifacts.begin(), artifacts.end(), [&](const records::ArtifactRef& a) {
              return a.contract == step.output && a.owner_id == plan.owner_id &&
                     a.source_id == plan.source.id;
            });
        if (stored != artifacts.end()) {
          binding.value = InputBinding::Artifact{*stored};
          // No job is added, and the next step reads the artifact. If this was the last step, the
          // output itself points at the artifact.
          continue;
        }
      }
      // The input is part of the match, so two steps share a job only when they read the same
      // thing with the same selection. A translation and a summary of one image thus share one
      // recognition job.
      const auto reused =
          std::find_if(plan.jobs.begin(), plan.jobs.end(), [&](const records::PlannedJob& job) {
            return job.operation == step.operation && job.input == binding &&
                   job.output == step.output && job.executor.selection == executor.selection;
          });
      if (reused != plan.jobs.end()) {
        binding.value = InputBinding::JobOutput{reused->id, step.output};
        continue;
      }
      records::PlannedJob job;
      // Numbered by the job count before the append, giving "P-0", then "P-1" for plan "P". Jobs
      // are only ever appended, so ids do not repeat.
      job.id = plan.id + "-" + std::to_string(plan.jobs.size());
      job.operation = step.operation;
      job.input = binding;
      job.output = step.output;
      job.executor = executor;
      // Must come before the push below, which moves the job and its id away.
      binding.value = InputBinding::JobOutput{job.id, step.output};
      plan.jobs.push_back(std::move(job));
    }

    auto job_id = produced_job_id(binding);
    if (!job_id) return std::unexpected(invalid_input(kFlowProducedNoOutput));
    plan.outputs.push_back(
        records::PlannedOutput{requested.contract, std::move(*job_id), std::string(flow.id)});
  }
  return plan;
}

// Applies the policy that lets translation and summary steps read images and audio directly.
core::UseCaseResult<records::ExecutionPlan> build_plan(
    const records::AnalysisRequest& request, records::SourceSnapshot source,
    std::span<const records::ArtifactRef> artifacts,
    std::span<const records::ExecutorSpec> executors, std::string plan_id) {
  return build_plan_with_policy(request, std::move(source), artifacts, executors,
                                std::move(plan_id), false);
}

}  // namespace pellix::planning
