/*
 * Turns an analysis request into a stored plan with its jobs, or into an unsaved preview of one. A
 * request on an input bundle goes to the manual planning calls held in the engine's planning
 * state. Other submissions pass through submit_request, admit_plan and store_plan in that order,
 * and the first error ends the chain. The admission lock stays held from the media check until the
 * jobs exist, so the queue limit and the search for running work are judged against the same
 * queue.
 */
#include "planning/plan_submission.h"

#include <mutex>
#include <utility>

#include "ai/ai_queue.h"
#include "ai/ai_runtime.h"
#include "ai/visual_planning.h"
#include "planning/audio_plans.h"
#include "planning/plan_outputs.h"
#include "planning/plan_request.h"
#include "planning/planning_state.h"
#include "planning/service_result.h"
#include "storage/capture_item_edits.h"
#include "storage/capture_store.h"
#include "storage/planning_store.h"

namespace pellix::planning::service {
namespace {

using engine::EngineError;
using records::AIKind;
using records::ArtifactContract;


// Decides which side creates the plan's jobs in store_plan: the audio analysis for these two
// sources, the AI queue for the others.
bool audio_plan(const records::ExecutionPlan& plan) {
  return plan.source.contract == ArtifactContract::audio ||
         plan.source.contract == ArtifactContract::transcript;
}

bool has_transcription(const records::ExecutionPlan& plan) {
  return std::any_of(plan.jobs.begin(), plan.jobs.end(), [](const records::PlannedJob& job) {
    return job.operation == AIKind::transcription;
  });
}

// Serves both the preview and the submit call, whose result types differ, so the return type is
// taken from the call itself. The test comes first because invoking an empty std::function would
// throw instead of returning an error.
template <class Call>
auto manual_plan(const Call& call, engine::EngineState& engine,
                 const records::AnalysisRequest& request) -> decltype(call(engine, request)) {
  if (!call) return failed(EngineError::InvalidState{std::string(kManualPlanningUnavailableText)});
  return call(engine, request);
}

}  // namespace

std::expected<records::AnalysisPlanSnapshot, EngineError> preview_analysis(
    engine::EngineState& engine, records::AnalysisRequest request) {
  auto plan = request.source == ArtifactContract::input_bundle
                  ? manual_plan(planning_of(engine)->manual.preview, engine, request)
                  : plan_request(engine, std::move(request), false);
  if (!plan) return failed(std::move(plan.error()));
  return preview_snapshot(*plan);
}

std::expected<records::AnalysisPlanSnapshot, EngineError> submit_analysis(
    engine::EngineState& engine, records::AnalysisRequest request) {
  if (request.source == ArtifactContract::input_bundle) {
    // Declared outside the inner block so that the lock is released before the reply is built.
    std::expected<AdmittedPlan, EngineError> admitted;
    {
      std::lock_guard lock(*engine.ai().admission());
      admitted = manual_plan(planning_of(engine)->manual.submit, engine, request);
    }
    if (!admitted) return failed(std::move(admitted.error()));
    // The manual admission answers with its plan and jobs as it stored them, and none of the
    // outputs of a plan made under the lock can have been cancelled yet: nothing is read back.
    return analysis_plan_snapshot(admitted->plan, std::move(admitted->jobs), {});
  }
  auto plan = submit_request(engine, std::move(request));
  if (!plan) return failed(std::move(plan.error()));
  // submit_request has released the lock by now, so this snapshot may already show progress made
  // since the plan was stored.
  return analysis_plan_snapshot(engine, plan->id);
}

std::expected<records::ExecutionPlan, EngineError> submit_request(engine::EngineState& engine,
                                                                  records::AnalysisRequest request) {
  std::lock_guard lock(*engine.ai().admission());
  if (auto item = capture::store::item(*engine.storage(), request.owner_id);
      item && item->media_retention == records::MediaRetentionState::discard_pending) {
    if (item->kind != records::CaptureKind::audio) {
      return failed(EngineError::InvalidState{std::string(kScreenMediaAwaitingRemovalText)});
    }
    // Only a plan tells whether the recording would have to be transcribed, so one is made and
    // dropped. A request that needs no transcription job is still admitted while the audio awaits
    // removal. The request is copied because admit_plan plans it again below.
    auto trial = plan_request(engine, request, false);
    if (!trial) return failed(std::move(trial.error()));
    if (has_transcription(*trial)) {
      return failed(EngineError::InvalidState{std::string(kRecordingAudioAwaitingRemovalText)});
    }
  }
  return admit_plan(engine, std::move(request), false);
}

std::expected<records::ExecutionPlan, EngineError> admit_plan(engine::EngineState& engine,
                                                              records::AnalysisRequest request,
                                                              bool visual_job) {
  if (engine.is_closed() || engine.ai().closing()) return failed(EngineError::Closed{});
  // Live requests skip the queue limit but must start from audio or a transcript; all others must
  // pass the limit before any planning is done.
  if (request.live) {
    if (request.source != ArtifactContract::audio && request.source != ArtifactContract::transcript) {
      return failed(EngineError::InvalidInput{std::string(kLiveScreenAnalysisText)});
    }
  } else if (auto admitted = ai::check_admission(engine); !admitted) {
    return failed(std::move(admitted.error()));
  }
  auto plan = plan_request(engine, std::move(request), visual_job);
  if (!plan) return failed(std::move(plan.error()));
  return store_plan(engine, std::move(*plan));
}

std::expected<records::ExecutionPlan, EngineError> store_plan(engine::EngineState& engine,
                                                              records::ExecutionPlan plan) {
  auto& storage = *engine.storage();
  if (auto stored = store::insert_source(storage, plan.source); !stored) return failed(stored.error());
  if (plan.source.contract == ArtifactContract::image) {
    auto updated = capture::store::update_item(storage, plan.owner_id,
                                               capture::edits::set_latest_source(plan.source.id));
    if (!updated) return failed(std::move(updated.error()));
  }
  // Work already running for the same input is taken over rather than started twice.
  const auto planned = plan.jobs;
  // The loop walks a copy because rename_job changes the plan. If planned job "a" matches running
  // job "r", the plan goes on with "r" in place of "a".
  for (const auto& job : planned) {
    std::expected<std::optional<std::string>, EngineError> running = std::optional<std::string>();
    if (job.operation == AIKind::recognition) {
      running = ai::find_active_recognition(engine, plan.owner_id, plan.source.id,
                                            job.executor.selection, plan.language);
    } else if (job.operation == AIKind::transcription) {
      running = analysis::reusable_transcription_run(engine, plan.owner_id, plan.language);
    } else {
      continue;
    }
    if (!running) return failed(std::move(running.error()));
    if (*running && **running != job.id) ai::rename_job(plan, job.id, **running);
  }
  // Stored after the renaming, so the saved plan already refers to the jobs it took over.
  if (auto stored = store::insert_plan(storage, plan); !stored) return failed(stored.error());
  for (const auto& job : plan.jobs) {
    // A job that already has a stored state, such as one taken over above, must not be created a
    // second time.
    if (store::job_state(storage, job.id)) continue;
    auto created = audio_plan(plan) ? analysis::save_audio_plan_job(engine, plan, job)
                                    : ai::enqueue_planned_job(engine, plan, job);
    if (!created) return failed(std::move(created.error()));
  }
  // Published last, when the plan and its jobs can be read; a failure above returns without an
  // event.
  engine.events().publish(events::EventKind::kAnalysis, plan.owner_id);
  return plan;
}

}  // namespace pellix::planning::service
