/*
 * Turns screen-image work into stored execution plans and queued jobs. Work without a plan id gets
 * either the full analysis of a captured image or a plan for its one output; then source, plan and
 * job are stored in that order, and the plan's remaining jobs are built and queued. The work keeps
 * its job id inside the plan, which is how the code finds its own entry among the planned jobs.
 * Recovery runs the same planning over stored jobs that have no plan yet. The comparisons at the
 * end tell whether existing work already answers a request.
 */
#include "ai/visual_planning.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ai/ai_queue.h"
#include "core/inference/inference_selection.h"
#include "core/models/executor_binding.h"
#include "core/models/model_runtime_info.h"
#include "core/planning/plan_builder.h"
#include "inference/inference_target.h"
#include "inference/provider_failure.h"
#include "inference/provider_registry.h"
#include "storage/analysis_sources.h"
#include "storage/capture_item_edits.h"
#include "storage/capture_store.h"
#include "storage/planning_store.h"
#include "storage/visual_store.h"

namespace pellix::ai {
namespace {

using engine::EngineError;
using records::AIKind;
using records::AnalysisJobState;
using records::ArtifactContract;
using records::VisualWork;

template <class T>
using Result = std::expected<T, EngineError>;

// What a job makes and what it reads, chosen together so that the two always fit.
struct Contracts {
  ArtifactContract output;
  ArtifactContract source;
};

// Scope changes what is read and, for summaries, also what is made. A cumulative translation still
// makes aligned_translation but reads ocr_history instead of ocr_document; a cumulative summary
// changes both sides. Recognition reads an image whatever the scope.
Contracts contracts_of(AIKind kind, records::SummaryScope scope) {
  const bool cumulative = scope == records::SummaryScope::cumulative;
  switch (kind) {
    case AIKind::recognition: return {ArtifactContract::ocr_document, ArtifactContract::image};
    case AIKind::translation:
      return {ArtifactContract::aligned_translation,
              cumulative ? ArtifactContract::ocr_history : ArtifactContract::ocr_document};
    default:
      return cumulative ? Contracts{ArtifactContract::cumulative_summary, ArtifactContract::ocr_history}
                        : Contracts{ArtifactContract::summary, ArtifactContract::ocr_document};
  }
}

// Called with what contracts_of returns, so the default branch stands for the plain summary there.
std::string_view flow_of(ArtifactContract output) {
  switch (output) {
    case ArtifactContract::ocr_document: return kFlowImageOcr;
    case ArtifactContract::aligned_translation: return kFlowAlignedTranslation;
    case ArtifactContract::cumulative_summary: return kFlowCumulativeSummary;
    default: return kFlowSummary;
  }
}

// Several contracts share one kind: both translation forms map to translation, and both summary
// forms reach the default.
AIKind kind_of(ArtifactContract output) {
  switch (output) {
    case ArtifactContract::ocr_document: return AIKind::recognition;
    case ArtifactContract::transcript: return AIKind::transcription;
    case ArtifactContract::plain_translation:
    case ArtifactContract::aligned_translation: return AIKind::translation;
    default: return AIKind::summary;
  }
}

// The full analysis of a captured image that the capture's settings ask for.
Result<records::ExecutionPlan> plan_screen_analysis(engine::EngineState& engine,
                                                    const VisualWork& work,
                                                    const records::CaptureItem& item,
                                                    records::SourceSnapshot source) {
  const auto& settings = item.settings;
  const auto& registry = engine.providers();
  records::AnalysisRequest request;
  request.owner_id = item.id;
  request.source = source.contract;
  request.scope = settings.summary_scope;
  request.language = work.language;
  request.template_id = work.template_id;
  request.force = {ArtifactContract::ocr_document};
  // Recognition is asked for whatever the settings say, and it comes first in the list.
  // Translation and summary follow only when switched on, so a plan asks for one to three outputs.
  request.outputs.push_back({ArtifactContract::ocr_document, inference::default_for(AIKind::recognition)});
  if (settings.translate) {
    // The full analysis asks for the plain translation contract, whereas a translation planned
    // alone asks for the aligned one.
    request.outputs.push_back(
        {ArtifactContract::plain_translation,
         inference::for_operation(settings.translation_inference, AIKind::translation)});
  }
  if (settings.summarize) {
    request.outputs.push_back(
        {settings.summary_scope == records::SummaryScope::cumulative
             ? ArtifactContract::cumulative_summary
             : ArtifactContract::summary,
         inference::for_operation(settings.summary_inference, AIKind::summary)});
  }
  std::vector<records::ExecutorSpec> targets;
  for (auto& output : request.outputs) {
    // The resolved selection is written back into the request, so the output and the executor
    // declared for it name the same model. Targets keep the order of the outputs, and one
    // undeclarable executor fails the whole plan before anything is stored.
    output.selection = inference::resolve_default_model(registry, output.selection);
    auto executor = models::declared_executor(output.selection, kind_of(output.contract));
    if (!executor) return std::unexpected(inference::analysis_failure(std::move(executor.error())));
    targets.push_back(std::move(*executor));
  }
  auto plan_id = uid();
  if (!plan_id) return std::unexpected(std::move(plan_id.error()));
  auto plan = planning::build_plan_with_policy(request, std::move(source), {}, targets,
                                               std::move(*plan_id), true);
  if (!plan) return std::unexpected(engine::use_case_failure(plan.error()));
  // The work was stored under its own id before planning, so the plan's first job takes that id
  // over. Without this, plan_visual_job would not find its own job in the plan and would queue it
  // a second time as a new one.
  if (!plan->jobs.empty()) rename_job(*plan, plan->jobs.front().id, work.job.id);
  return std::move(*plan);
}

// Builds a plan of one job and one output by hand. The job takes the work's id from the start, so
// no renaming is needed, and it reads the source directly.
Result<records::ExecutionPlan> plan_single_output(const VisualWork& work, Contracts contracts,
                                                  records::SourceSnapshot source) {
  auto executor = models::declared_executor(work.job.inference, work.job.kind);
  if (!executor) return std::unexpected(inference::analysis_failure(std::move(executor.error())));
  auto plan_id = uid();
  if (!plan_id) return std::unexpected(std::move(plan_id.error()));
  records::ExecutionPlan plan;
  plan.id = std::move(*plan_id);
  plan.owner_id = work.job.owner_id;
  plan.catalog_version = models::kCatalogVersion;
  records::PlannedJob job;
  job.id = work.job.id;
  job.operation = work.job.kind;
  // Reads the source's id, so this must come before the source is moved into the plan below.
  job.input = records::InputBinding{records::InputBinding::Source{source.id}};
  job.output = contracts.output;
  job.executor = std::move(*executor);
  plan.jobs.push_back(std::move(job));
  plan.outputs.push_back({contracts.output, work.job.id, std::string(flow_of(contracts.output))});
  plan.source = std::move(source);
  plan.language = work.language;
  plan.scope = work.request.scope;
  plan.live = work.job.live;
  plan.created_at_ms = now();
  return plan;
}

}  // namespace

// `from` is a copy: it usually names a job of `plan` itself, which the first rename changes.
void rename_job(records::ExecutionPlan& plan, const std::string from, const std::string& to) {
  // An id appears in three places, and all must change together. Renaming a to v in a plan where b
  // reads a's output gives jobs v and b, with b's input and a's entry in the outputs pointing to
  // v; a missed place would leave a reference to a job that does not exist.
  for (auto& job : plan.jobs) {
    if (job.id == from) job.id = to;
    if (auto* output = std::get_if<records::InputBinding::JobOutput>(&job.input.value)) {
      if (output->job_id == from) output->job_id = to;
    }
  }
  for (auto& output : plan.outputs) {
    if (output.job_id == from) output.job_id = to;
  }
}

Result<VisualWork> plan_visual_job(engine::EngineState& engine, VisualWork work) {
  // Work that has a plan comes back untouched, so calling this again stores and queues nothing
  // twice.
  if (work.plan_id) return work;
  auto& storage = *engine.storage();
  auto item = capture::store::item(storage, work.job.owner_id);
  if (!item) return std::unexpected(std::move(item.error()));
  const auto contracts = contracts_of(work.job.kind, work.request.scope);

  records::SourceSnapshot source;
  // The id is derived from the job id, so planning the same job again names the same source.
  source.id = std::string(kLegacySourcePrefix) + work.job.id;
  source.owner_id = item->id;
  source.contract = contracts.source;
  source.epoch = work.epoch;
  if (work.request.frame) {
    source.sequence = work.request.frame->sequence;
    source.time_ns = work.request.frame->time_ns;
    source.frame = work.request.frame;
  }
  // Only the first document becomes the source's artifact; the full list stays in the work.
  if (!work.documents.empty()) {
    source.artifact = records::ArtifactRef{work.documents.front(), item->id, contracts.source, source.id};
  }

  // The full analysis needs a recognition job that is neither cancelled nor succeeded and an image
  // that is still available. Anything else, such as a summary, is planned for its single output.
  const bool automatic = work.job.kind == AIKind::recognition &&
                         work.job.state != AnalysisJobState::Cancelled &&
                         work.job.state != AnalysisJobState::Succeeded && item->source_available;
  auto plan = automatic ? plan_screen_analysis(engine, work, *item, source)
                        : plan_single_output(work, contracts, source);
  if (!plan) return std::unexpected(std::move(plan.error()));
  plan->template_id = work.template_id;
  plan->template_version = work.template_version;
  plan->prompt = work.prompt;

  const bool cumulative = work.request.scope == records::SummaryScope::cumulative;
  // Cumulative work that already lists its documents keeps exactly that list. Other work loads
  // them into the plan, and cumulative work then takes them from the plan's context without
  // repeats: a context of d1, d2, d1 gives d1, d2.
  if (!(cumulative && !work.documents.empty())) {
    if (auto loaded = analysis::load_screen_documents(storage, *plan); !loaded) {
      return std::unexpected(std::move(loaded.error()));
    }
    if (cumulative) {
      for (const auto& ref : plan->context) {
        if (std::find(work.documents.begin(), work.documents.end(), ref.id) == work.documents.end()) {
          work.documents.push_back(ref.id);
        }
      }
    }
  }

  // From here the work mirrors the plan. Source, flow, input and output are copied only after the
  // documents were loaded, so they match the plan that is stored below.
  work.plan_id = plan->id;
  work.source = plan->source;
  for (const auto& output : plan->outputs) {
    if (output.job_id == work.job.id) work.flow = output.flow;
  }
  for (const auto& job : plan->jobs) {
    if (job.id == work.job.id) {
      work.input = job.input;
      work.output = job.output;
    }
  }

  // The job is saved last of the three, since its plan id marks it as planned. If storing the
  // source or the plan fails, the stored job has no plan id yet and can be planned again.
  if (auto stored = planning::store::insert_source(storage, *work.source); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // Set only when the item had no latest source as it was read above, so an existing one is not
  // replaced.
  if (work.source->contract == ArtifactContract::image && !item->latest_source_id) {
    auto updated = capture::store::update_item(storage, item->id,
                                               capture::edits::set_latest_source(work.source->id));
    if (!updated) return std::unexpected(std::move(updated.error()));
  }
  if (auto stored = planning::store::insert_plan(storage, *plan); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (auto saved = capture::store::save_visual_job(storage, work.job.id, work.job.owner_id, work);
      !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // A queued copy from before planning has no plan id, so it is dropped. The planned copy takes
  // its place only if the job waits for its provider; otherwise starting it is left to the caller,
  // who gets the work back.
  engine.ai().with_queue([&](std::deque<VisualWork>& queue) {
    std::erase_if(queue, [&](const VisualWork& queued) { return queued.job.id == work.job.id; });
  });
  if (waits_for_provider(work.job.state)) push_pending(engine.ai(), work);
  // The work's own job was saved above; the others are new and are stored and queued here, each
  // under the id the plan gave it.
  for (const auto& job : plan->jobs) {
    if (job.id == work.job.id) continue;
    if (auto queued = enqueue_planned_job(engine, *plan, job); !queued) {
      return std::unexpected(std::move(queued.error()));
    }
  }
  return work;
}

// Builds the work for one planned job in memory. It reads the item for its title but stores and
// queues nothing, so the caller must do both.
Result<VisualWork> planned_visual_work(engine::EngineState& engine,
                                       const records::ExecutionPlan& plan,
                                       const records::PlannedJob& job) {
  auto item = capture::store::item(*engine.storage(), plan.owner_id);
  if (!item) return std::unexpected(std::move(item.error()));
  VisualWork work;
  work.summary = job.summary;
  work.translation = job.translation;
  work.job.id = job.id;
  work.job.owner_id = plan.owner_id;
  work.job.title = item->title;
  work.job.kind = job.operation;
  work.job.state = AnalysisJobState::Queued;
  const auto* artifact = std::get_if<records::InputBinding::Artifact>(&job.input.value);
  // A job that reads another job's output has no artifact yet, so it falls back to the source's
  // id, as one that reads the source does.
  work.job.input_version = artifact ? artifact->artifact.id : plan.source.id;
  work.job.inference = job.executor.selection;
  work.job.live = plan.live;
  work.job.created_at_ms = plan.created_at_ms;
  work.request = records::VisualJobRequest{plan.owner_id, job.operation, plan.scope,
                                           plan.source.frame, plan.live};
  // Only recognized text counts as a document; an artifact with another contract stays in the
  // input binding alone.
  if (artifact && (artifact->artifact.contract == ArtifactContract::ocr_document ||
                   artifact->artifact.contract == ArtifactContract::ocr_history)) {
    work.documents.push_back(artifact->artifact.id);
  }
  // The artifact pushed above may also be in the context, hence the search: artifact d1 with
  // context d1, d2 gives d1, d2.
  if (job.output == ArtifactContract::cumulative_summary) {
    for (const auto& ref : plan.context) {
      if (std::find(work.documents.begin(), work.documents.end(), ref.id) == work.documents.end()) {
        work.documents.push_back(ref.id);
      }
    }
  }
  work.language = plan.language;
  work.template_id = plan.template_id;
  work.template_version = plan.template_version;
  work.prompt = plan.prompt;
  // Later currency checks compare this epoch with the item's, so it must be the source's and not
  // the item's present one.
  work.epoch = plan.source.epoch;
  work.plan_id = plan.id;
  work.source = plan.source;
  work.input = job.input;
  work.output = job.output;
  for (const auto& output : plan.outputs) {
    if (output.job_id == job.id) work.flow = output.flow;
  }
  return work;
}

std::expected<void, EngineError> enqueue_planned_job(engine::EngineState& engine,
                                                     const records::ExecutionPlan& plan,
                                                     const records::PlannedJob& job) {
  auto work = planned_visual_work(engine, plan, job);
  if (!work) return std::unexpected(std::move(work.error()));
  auto& storage = *engine.storage();
  // A live job is stored as Interrupted with a reason and never reaches the queue. This counts as
  // success for the caller and happens before a frame is retained.
  if (work->job.live) {
    work->job.state = AnalysisJobState::Interrupted;
    work->job.error = std::string(kManualScreenAnalysisRequired);
    return capture::store::save_visual_job(storage, work->job.id, work->job.owner_id, *work);
  }
  // The frame is retained before the job is saved, so a failure can be stored with it. That
  // failure settles this job as Failed and is not returned, which lets the caller go on with the
  // plan's other jobs.
  if (auto kept = retain_frame(engine.ai(), *work); !kept) {
    work->job.state = AnalysisJobState::Failed;
    work->job.error = kept.error().text();
  }
  if (auto saved = capture::store::save_visual_job(storage, work->job.id, work->job.owner_id, *work);
      !saved) {
    // A job that could not be saved will not be queued, so its frame must be let go here.
    engine.ai().release_frame(work->job.id);
    return saved;
  }
  if (is_terminal(work->job.state)) return {};
  // Both ids are copied out because the work is moved into the queue before progress is started.
  const std::string owner = work->job.owner_id;
  const std::string id = work->job.id;
  push_pending(engine.ai(), std::move(*work));
  engine.progress()->start_job(owner, id);
  return {};
}

// Returns the first active recognition of the same source with equal model selection and language.
// Finding none is an empty optional, not an error.
std::expected<std::optional<std::string>, EngineError> find_active_recognition(
    engine::EngineState& engine, std::string_view owner_id, std::string_view source_id,
    const records::InferenceSelection& selection, records::RecognitionLanguage language) {
  auto active = capture::store::active_visual_jobs(*engine.storage(), owner_id);
  if (!active) return std::unexpected(std::move(active.error()));
  for (const auto& work : *active) {
    if (work.job.kind != AIKind::recognition || !work.source || work.source->id != source_id) {
      continue;
    }
    if (work.job.inference != selection || work.language != language) continue;
    // A job being cancelled will not deliver its document, so it must not stand in for a new
    // request.
    if (work.job.state == AnalysisJobState::Cancelling ||
        work.job.state == AnalysisJobState::Cancelled) {
      continue;
    }
    return std::optional<std::string>(work.job.id);
  }
  return std::optional<std::string>();
}

// Work without a source matches nothing. The artifact is compared besides the source's id and
// contract, so a request reading another document is a different one.
bool same_visual_request(const VisualWork& work, const records::SourceSnapshot& source,
                         const records::InferenceSelection& selection, std::string_view template_id,
                         records::SummaryScope scope) {
  if (!work.source || work.source->id != source.id || work.source->contract != source.contract) {
    return false;
  }
  if (work.source->artifact != source.artifact) return false;
  return work.job.inference == selection && work.template_id == template_id &&
         work.request.scope == scope;
}

// Looks only at the translation side; source, model and scope are left to same_visual_request. A
// changed style version alone makes a difference: work stored with version 3 does not match a
// request with version 4.
bool same_translation_request(const VisualWork& work, records::RecognitionLanguage language,
                              const records::TranslationSpecification& specification,
                              std::uint64_t style_version) {
  if (work.language != language || !work.translation) return false;
  return work.translation->specification == specification &&
         work.translation->style_version == style_version;
}

std::expected<void, EngineError> recover_visual_jobs(engine::EngineState& engine) {
  auto& storage = *engine.storage();
  auto unplanned = capture::store::unplanned_visual_jobs(storage);
  if (!unplanned) return std::unexpected(std::move(unplanned.error()));
  for (auto& work : *unplanned) {
    // Planning gets a copy, so the loop still holds the unchanged work to mark as failed.
    auto planned = plan_visual_job(engine, work);
    if (planned) continue;
    if (planned.error().is<EngineError::Storage>() || planned.error().is<EngineError::Closed>()) {
      // A library that cannot be written fails the open, as every other recovery step does.
      return std::unexpected(std::move(planned.error()));
    }
    // Other errors concern this job alone: it is stored as Failed with the error's text, and the
    // loop goes on, so one job that cannot be planned does not stop the rest.
    work.job.state = AnalysisJobState::Failed;
    work.job.error = planned.error().text();
    // The capture recovery may have handed it to the queue as work waiting for its provider.
    engine.ai().with_queue([&](std::deque<VisualWork>& queue) {
      std::erase_if(queue, [&](const VisualWork& queued) { return queued.job.id == work.job.id; });
    });
    (void)capture::store::save_visual_job(storage, work.job.id, work.job.owner_id, work);
  }
  return {};
}

}  // namespace pellix::ai
