/*
 * Gives plans to the latest transcription runs and summary jobs that lack one, working from a
 * single query of the store. Runs go one by one through the planning service's callback, while
 * summary plans are built here, collected and inserted together at the end. A summary job whose
 * selection no longer binds is stored as failed and the loop goes on; an error from the store or
 * the planning call ends the pass at once.
 */
#include "analysis/plan_recovery.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/ai_runtime.h"
#include "analysis/analysis_service.h"
#include "core/models/executor_binding.h"
#include "core/models/model_runtime_info.h"
#include "inference/provider_failure.h"
#include "records/codec.h"
#include "storage/analysis_store.h"
#include "storage/planning_store.h"

namespace pellix::analysis {
namespace {

using engine::EngineError;
using State = records::AnalysisJobState;
using records::ArtifactContract;

// Failed passes as well as the unfinished states, so a failed job still gets a plan through which
// it can be retried.
bool may_still_run(State state) { return state != State::Cancelled && state != State::Succeeded; }

// A plan of the one summary job, reading the job's transcript when it has one, with the job
// bound to it; none when the job's selection no longer binds to a model.
std::expected<std::optional<planning::store::JobPlan>, EngineError> plan_summary(
    std::string_view recording_id, records::StoredSummary stored) {
  // A reference into the by-value copy: the input bound below changes this copy, and the caller's
  // record stays as it was read.
  auto& job = stored.job;
  auto executor = models::declared_executor(job.inference, records::AIKind::summary);
  if (!executor) return std::nullopt;
  auto plan_id = ai::uid();
  if (!plan_id) return std::unexpected(std::move(plan_id.error()));
  records::SourceSnapshot source;
  source.id = "audio:" + std::string(recording_id);
  source.owner_id = std::string(recording_id);
  source.contract = ArtifactContract::audio;
  records::InputBinding input{records::InputBinding::Source{source.id}};
  std::vector<records::ArtifactRef> artifacts;
  if (job.transcript_id) {
    // For recording "r1" the source is "audio:r1". With a transcript id the job reads that
    // artifact, derived from "audio:r1"; without one it reads the audio source itself.
    records::ArtifactRef transcript{*job.transcript_id, std::string(recording_id),
                                    ArtifactContract::transcript, source.id};
    input = records::InputBinding{records::InputBinding::Artifact{transcript}};
    artifacts.push_back(std::move(transcript));
  }
  records::ExecutionPlan plan;
  plan.id = std::move(*plan_id);
  plan.owner_id = std::string(recording_id);
  plan.catalog_version = models::kCatalogVersion;
  plan.source = source;
  records::PlannedJob planned;
  planned.summary = stored.snapshot;
  planned.id = job.id;
  planned.operation = records::AIKind::summary;
  planned.input = input;
  planned.output = ArtifactContract::summary;
  planned.executor = std::move(*executor);
  plan.jobs.push_back(std::move(planned));
  // Names the producing job by the same id as the planned job above, which ties the output to it.
  plan.outputs.push_back({ArtifactContract::summary, job.id, std::string(kSummaryFlow)});
  plan.language = job.language;
  plan.scope = records::SummaryScope::current;
  plan.template_id = job.template_id;
  plan.template_version = job.template_version;
  plan.prompt = stored.prompt;
  plan.created_at_ms = job.created_at_ms;
  // Must come before the row is built, because write_json stores the job with this input already
  // set.
  store::set_summary_input(std::move(input), source.id, std::move(artifacts))(job);
  planning::store::JobRow row{job.id, std::string(recording_id), "audio_summary",
                              records::write_json(stored)};
  return planning::store::JobPlan{std::move(source), std::move(plan), std::move(row)};
}

}  // namespace

std::expected<void, EngineError> recover_plans(engine::EngineState& engine) {
  auto& storage = *engine.storage();
  // A torn row is left out (and reported), not a reason to refuse the library.
  auto unplanned = store::unplanned_latest_jobs(storage);
  if (!unplanned) return std::unexpected(std::move(unplanned.error()));
  auto* service = service_of(engine);
  // Without a service the calls are empty, so runs are skipped, but summaries are still planned.
  const PlanningCalls planning = service == nullptr ? PlanningCalls{} : service->planning();
  if (planning.ensure_run_plan) {
    for (const auto& run : unplanned->runs) {
      if (!may_still_run(run.state)) continue;
      if (auto planned = planning.ensure_run_plan(run); !planned) return planned;
    }
  }
  // Every plan in one transaction: a library of many queued jobs must not take a commit each.
  std::vector<planning::store::JobPlan> plans;
  for (auto& stored : unplanned->summaries) {
    if (!may_still_run(stored.job.state)) continue;
    const std::string job_id = stored.job.id;
    auto plan = plan_summary(stored.job.recording_id, stored);
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (*plan) {
      plans.push_back(std::move(**plan));
      continue;
    }
    // A model that left the catalogue must not keep the library from opening.
    auto executor = models::declared_executor(stored.job.inference, records::AIKind::summary);
    // An empty plan carries no reason, so the executor lookup is repeated to obtain its error.
    // This update is made at once, apart from the batch inserted below.
    auto failed = store::update_summary_job(
        storage, job_id,
        store::fail_summary_job(State::Failed, inference::analysis_failure(executor.error())));
    if (!failed) return std::unexpected(std::move(failed.error()));
  }
  if (plans.empty()) return {};
  return planning::store::insert_job_plans(storage, plans);
}

}  // namespace pellix::analysis
