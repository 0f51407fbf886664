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
#include "storage/analysis_store.h"
#include "storage/planning_store.h"

namespace pellix::analysis {
namespace {

using engine::EngineError;
using State = records::AnalysisJobState;
using records::ArtifactContract;

bool may_still_run(State state) { return state != State::Cancelled && state != State::Succeeded; }

// A plan of the one summary job, reading the job's transcript when it has one.
std::expected<void, EngineError> plan_summary(engine::EngineState& engine,
                                              std::string_view recording_id,
                                              const records::StoredSummary& stored) {
  auto& storage = *engine.storage();
  const auto& job = stored.job;
  auto executor = models::declared_executor(job.inference, records::AIKind::summary);
  if (!executor) {
    // A model that left the catalogue must not keep the library from opening.
    auto failed = store::update_summary_job(
        storage, job.id,
        store::fail_summary_job(State::Failed, inference::analysis_failure(executor.error())));
    if (!failed) return std::unexpected(std::move(failed.error()));
    return {};
  }
  auto plan_id = ai::uid();
  if (!plan_id) return std::unexpected(std::move(plan_id.error()));
  records::SourceSnapshot source;
  source.id = "audio:" + std::string(recording_id);
  source.owner_id = std::string(recording_id);
  source.contract = ArtifactContract::audio;
  records::InputBinding input{records::InputBinding::Source{source.id}};
  std::vector<records::ArtifactRef> artifacts;
  if (job.transcript_id) {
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
  plan.outputs.push_back({ArtifactContract::summary, job.id, std::string(kSummaryFlow)});
  plan.language = job.language;
  plan.scope = records::SummaryScope::current;
  plan.template_id = job.template_id;
  plan.template_version = job.template_version;
  plan.prompt = stored.prompt;
  plan.created_at_ms = job.created_at_ms;
  if (auto inserted = planning::store::insert_source(storage, source); !inserted) return inserted;
  if (auto inserted = planning::store::insert_plan(storage, plan); !inserted) return inserted;
  auto bound = store::update_summary_job(
      storage, job.id, store::set_summary_input(std::move(input), source.id, std::move(artifacts)));
  if (!bound) return std::unexpected(std::move(bound.error()));
  return {};
}

}  // namespace

std::expected<void, EngineError> recover_plans(engine::EngineState& engine) {
  auto& storage = *engine.storage();
  auto ids = storage.with_connection([](database::Connection& conn) {
    return storage::query_columns<std::string>(
        conn, "SELECT id FROM recordings WHERE deleted=0 ORDER BY rowid DESC", {});
  });
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto* service = service_of(engine);
  const PlanningCalls planning = service == nullptr ? PlanningCalls{} : service->planning();
  for (const auto& recording_id : *ids) {
    // A recording whose analysis cannot be read (a damaged row, reported where it was met) has
    // nothing this pass could plan; the other recordings must still open with their plans.
    auto analysis = store::load_analysis(storage, recording_id);
    if (!analysis) continue;
    if (analysis->transcription && may_still_run(analysis->transcription->state) &&
        planning.ensure_run_plan) {
      if (auto planned = planning.ensure_run_plan(*analysis->transcription); !planned) {
        return planned;
      }
    }
    if (!analysis->summary_job || !may_still_run(analysis->summary_job->state)) continue;
    auto planned = planning::store::job_in_plan(storage, analysis->summary_job->id);
    if (!planned) return std::unexpected(std::move(planned.error()));
    if (*planned) continue;
    auto stored = store::load_summary_job(storage, analysis->summary_job->id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (auto done = plan_summary(engine, recording_id, *stored); !done) return done;
  }
  return {};
}

}  // namespace pellix::analysis
