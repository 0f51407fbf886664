/*
 * Builds a plan in memory and stops at the first error, with nothing to undo because nothing has
 * been stored. plan_request rewrites the output selections first, so that source resolution, the
 * target list and the core planner all work from the same normalised values. The helpers gather
 * what the planner may choose from: resolved executors and, where one fits, a stored result. Once
 * the planner has picked the jobs, the template is copied into the plan, and only then do the
 * translation and summary jobs get their settings, since a summary's depend on the plan's prompt.
 * preview_snapshot gives a finished plan the shape of stored job records.
 */
#include "planning/plan_request.h"

#include <algorithm>
#include <utility>

#include "ai/ai_runtime.h"
#include "core/inference/inference_selection.h"
#include "core/planning/plan_builder.h"
#include "core/providers/provider_ids.h"
#include "core/summary/summary_policy.h"
#include "core/translation/prompt.h"
#include "inference/inference_target.h"
#include "inference/provider_registry.h"
#include "storage/analysis_sources.h"
#include "storage/analysis_store.h"
#include "storage/capture_store.h"
#include "storage/planning_store.h"
#include "storage/summary_templates.h"
#include "storage/translation_style_store.h"
#include "storage/visual_store.h"

namespace pellix::planning::service {
namespace {

using engine::EngineError;
using records::AIKind;
using records::ArtifactContract;

// Moves the error out, whatever the result's value type, so it can be returned from a function
// with another one. Call it only on a failed result, and don't read that result's error
// afterwards.
template <class T>
std::unexpected<EngineError> failure(Result<T>& result) {
  return failed(std::move(result.error()));
}

// Gives the provider's id for the two agent providers and nullopt for the others; target stores it
// beside the selection.
std::optional<std::string> agent_of(const records::InferenceSelection& selection) {
  if (selection.provider == providers::kCodexProvider ||
      selection.provider == providers::kClaudeCodeProvider) {
    return selection.provider;
  }
  return std::nullopt;
}

Result<records::ExecutorSpec> target(engine::EngineState& engine,
                                     const records::InferenceSelection& selection, AIKind kind) {
  auto resolved = inference::executor({engine.providers(), engine.natives()}, selection, kind);
  if (!resolved) return failure(resolved);
  // Taken from the resolved selection, not the requested one, and before the next statement moves
  // that selection away.
  auto agent = agent_of(resolved->selection);
  return records::ExecutorSpec{std::move(resolved->selection), std::move(resolved->model),
                               std::move(agent)};
}

// The on-device targets first, then each output's, an equal selection listed once.
Result<std::vector<records::ExecutorSpec>> target_list(engine::EngineState& engine,
                                                       const records::AnalysisRequest& request) {
  std::vector<records::ExecutorSpec> targets;
  // Equality is tested on the resolved selection alone, so the first kind to bring a selection
  // also decides the model kept with it. If a translation and a summary resolve to one selection
  // that differs from both on-device ones, the list ends with three targets, not four.
  auto add = [&](const records::InferenceSelection& selection, AIKind kind) -> Result<void> {
    auto made = target(engine, selection, kind);
    if (!made) return failure(made);
    const bool known = std::any_of(targets.begin(), targets.end(), [&](const auto& existing) {
      return existing.selection == made->selection;
    });
    if (!known) targets.push_back(std::move(*made));
    return {};
  };
  // These two are added whatever the outputs ask for, so a failure to resolve either one fails the
  // request even when no output needs it.
  for (const AIKind kind : {AIKind::recognition, AIKind::transcription}) {
    if (auto added = add(inference::default_for(kind), kind); !added) return failure(added);
  }
  for (const auto& output : request.outputs) {
    if (auto added = add(output.selection, operation_kind(output.contract)); !added) {
      return failure(added);
    }
  }
  return targets;
}

// The stored result of the source's first step that the plan may bind instead of a job.
Result<std::optional<records::ArtifactRef>> reusable_artifact(
    engine::EngineState& engine, const records::AnalysisRequest& request,
    const records::SourceSnapshot& source) {
  auto& storage = *engine.storage();
  using Found = std::optional<records::ArtifactRef>;
  // An image's document is offered only if it came from this very frame: epoch, sequence and
  // recorded source id must all match. With the source at sequence 5 and the document at 4,
  // nothing is offered.
  if (source.contract == ArtifactContract::image) {
    auto item = capture::store::item(storage, request.owner_id);
    if (!item) return std::unexpected(std::move(item.error()));
    if (!item->document_id) return Found{};
    auto document = capture::store::screen_document(storage, *item->document_id);
    // A document that can't be loaded counts as nothing to reuse, while a failed read of the item
    // or of the source id ends the request.
    if (!document || document->epoch != source.epoch || document->sequence != source.sequence) {
      return Found{};
    }
    auto produced = store::artifact_source_id(storage, *item->document_id);
    if (!produced) return std::unexpected(std::move(produced.error()));
    if (*produced != source.id) return Found{};
    return Found{records::ArtifactRef{*item->document_id, source.owner_id,
                                      ArtifactContract::ocr_document, source.id}};
  }
  if (source.contract == ArtifactContract::audio) {
    auto analysis = analysis::store::load_analysis(storage, request.owner_id);
    if (!analysis) return std::unexpected(std::move(analysis.error()));
    // A transcript in another language than the requested one is not offered.
    if (!analysis->transcript || analysis->transcript->language != request.language) return Found{};
    return Found{records::ArtifactRef{analysis->transcript->id, source.owner_id,
                                      ArtifactContract::transcript, source.id}};
  }
  return Found{};
}

bool has_operation(const records::ExecutionPlan& plan, AIKind kind) {
  return std::any_of(plan.jobs.begin(), plan.jobs.end(),
                     [&](const records::PlannedJob& job) { return job.operation == kind; });
}

}  // namespace

AIKind operation_kind(ArtifactContract contract) {
  switch (contract) {
    case ArtifactContract::ocr_document: return AIKind::recognition;
    case ArtifactContract::transcript: return AIKind::transcription;
    case ArtifactContract::plain_translation:
    case ArtifactContract::aligned_translation: return AIKind::translation;
    // Every contract not named above counts as a summary, so a new contract with its own operation
    // needs its own case here; the compiler won't point out the gap.
    default: return AIKind::summary;
  }
}

records::InferenceSelection normalised_selection(engine::EngineState& engine,
                                                 const records::InferenceSelection& selection,
                                                 ArtifactContract contract) {
  return inference::resolve_default_model(
      engine.providers(), inference::for_operation(selection, operation_kind(contract)));
}

Result<records::ExecutionPlan> plan_request(engine::EngineState& engine,
                                            records::AnalysisRequest request, bool visual_job) {
  auto& storage = *engine.storage();
  // The request is a by-value copy, so the caller's selections stay as they were.
  for (auto& output : request.outputs) {
    output.selection = normalised_selection(engine, output.selection, output.contract);
  }
  auto source = analysis::resolve_visual_sources(storage, request);
  if (!source) return std::unexpected(std::move(source.error()));
  auto targets = target_list(engine, request);
  if (!targets) return failure(targets);
  auto artifact = reusable_artifact(engine, request, *source);
  if (!artifact) return failure(artifact);
  std::vector<records::ArtifactRef> artifacts;
  if (*artifact) artifacts.push_back(std::move(**artifact));
  auto plan_id = ai::uid();
  if (!plan_id) return failure(plan_id);

  // The source is moved into the planner here, after reusable_artifact has read it; the code below
  // must use plan.source.
  auto planned = planning::build_plan_with_policy(request, std::move(*source), artifacts, *targets,
                                                  std::move(*plan_id), visual_job);
  if (!planned) return std::unexpected(engine::use_case_failure(planned.error()));
  records::ExecutionPlan plan = std::move(*planned);

  // The test is on the planned jobs, not the source: a plan that binds a stored transcript has no
  // transcription job and goes on even though the recording is gone.
  if (has_operation(plan, AIKind::transcription)) {
    if (auto item = capture::store::item(storage, plan.owner_id);
        item && (item->media_retention == records::MediaRetentionState::removing ||
                 item->media_retention == records::MediaRetentionState::discarded)) {
      return std::unexpected(EngineError::InvalidState{std::string(kRecordingAudioDiscardedText)});
    }
  }
  // Looked up after planning, so a planner error is reported before a template error. It must stay
  // above the job loop, where make_snapshot reads plan.prompt.
  auto chosen = analysis::store::template_prompt(storage, request.template_id);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  plan.template_id = chosen->record.id;
  plan.prompt = chosen->prompt;
  plan.template_version = chosen->record.version;

  const auto input_style = plan.source.contract == ArtifactContract::audio ||
                                   plan.source.contract == ArtifactContract::transcript
                               ? records::SummaryInputStyle::audio
                               : records::SummaryInputStyle::screen;
  for (auto& job : plan.jobs) {
    // Asked for each job's own selection, so two jobs of one plan can have different character
    // budgets.
    const auto budget = engine.providers().input_characters(job.executor.selection);
    if (job.operation == AIKind::translation) {
      auto style = translation::store::resolve_style(storage, request.translation.options.style_id);
      if (!style) return std::unexpected(std::move(style.error()));
      auto frozen = translation::freeze(request.translation, plan.language, plan.source, job,
                                        style->style, style->instruction, budget);
      if (!frozen) return std::unexpected(engine::use_case_failure(frozen.error()));
      job.translation = std::move(*frozen);
    } else if (job.operation == AIKind::summary) {
      job.summary = summary::make_snapshot(plan.language, plan.prompt, budget, input_style,
                                           job.executor.model.binding);
    }
  }
  plan.created_at_ms = ai::now();
  // Only failure counts here: the returned value is not used, but a plan whose screen documents
  // don't load is refused.
  if (auto loaded = analysis::load_screen_documents(storage, plan); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  return plan;
}

records::AnalysisPlanSnapshot preview_snapshot(const records::ExecutionPlan& plan) {
  records::AnalysisPlanSnapshot snapshot;
  snapshot.id = plan.id;
  snapshot.owner_id = plan.owner_id;
  snapshot.source_id = plan.source.id;
  for (const auto& output : plan.outputs) {
    snapshot.outputs.push_back(records::PlanOutputSnapshot{
        output.contract, output.flow, output.job_id, records::AnalysisJobState::Queued, std::nullopt});
  }
  for (const auto& job : plan.jobs) {
    records::AIJob record;
    record.id = job.id;
    record.owner_id = plan.owner_id;
    record.kind = job.operation;
    record.state = records::AnalysisJobState::Queued;
    // The plan's source id goes on every job, even one that reads another job's output.
    record.input_version = plan.source.id;
    record.inference = job.executor.selection;
    record.live = plan.live;
    record.created_at_ms = plan.created_at_ms;
    snapshot.jobs.push_back(std::move(record));
  }
  return snapshot;
}

}  // namespace pellix::planning::service
