/*
 * Builds snapshots of stored analysis plans, and retries or cancels single outputs of them. A job
 * may take its input from another job, so both actions work on the chain of jobs that leads from
 * an output back to its source. Retry checks that chain, rebuilds the rows of the jobs that must
 * run again, stores them together and only then touches progress, queue and events. Cancel marks
 * the output first and then stops just the jobs that no other output or plan still needs. Both
 * expect the admission lock to be held, which the two functions at the end of the file take for
 * their callers.
 */
#include "planning/plan_outputs.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "ai/ai_operations.h"
#include "ai/ai_queue.h"
#include "ai/ai_runtime.h"
#include "ai/visual_planning.h"
#include "analysis/analysis_ops.h"
#include "analysis/analysis_service.h"
#include "planning/audio_plans.h"
#include "planning/planning_state.h"
#include "planning/service_result.h"
#include "records/codec.h"
#include "storage/analysis_store.h"
#include "storage/capture_store.h"
#include "storage/planning_store.h"
#include "storage/recording_store.h"
#include "storage/visual_store.h"

namespace pellix::planning::service {
namespace {

using engine::EngineError;
using records::AIKind;
using records::AnalysisJobState;
using records::ArtifactContract;


// Such an id stands for a result that is already there, so it ends a chain and is not retried,
// queued or cancelled.
bool is_artifact(std::string_view id) { return id.starts_with(store::kArtifactJobPrefix); }

// A transcript source counts as audio too, so a plan that starts from a transcript takes the audio
// paths of check_source and rebuild_job.
bool audio_source(const records::ExecutionPlan& plan) {
  return plan.source.contract == ArtifactContract::audio ||
         plan.source.contract == ArtifactContract::transcript;
}

// The pointer leads into plan.jobs and is valid only while that plan and its job list stay
// unchanged; null when the plan has no such job.
const records::PlannedJob* find_job(const records::ExecutionPlan& plan, std::string_view id) {
  for (const auto& job : plan.jobs) {
    if (job.id == id) return &job;
  }
  return nullptr;
}

const records::PlannedOutput* find_output(const records::ExecutionPlan& plan,
                                          ArtifactContract contract) {
  for (const auto& output : plan.outputs) {
    if (output.contract == contract) return &output;
  }
  return nullptr;
}

// Media still being removed is treated like media already gone, as a new run could not count on
// reading it.
bool media_going(records::MediaRetentionState state) {
  return state == records::MediaRetentionState::removing ||
         state == records::MediaRetentionState::discarded;
}

// Retry waits for these to settle first; the others are run again or left as they are.
enum class RetryStep { kLeave, kRerun, kWaitCancel };
// The default covers Failed, Cancelled, Interrupted and the states waiting for a provider or for
// setup. A state added later would also be run again unless it is listed here.
RetryStep retry_step(AnalysisJobState state) {
  switch (state) {
    case AnalysisJobState::Succeeded:
    case AnalysisJobState::Queued:
    case AnalysisJobState::Running:
    case AnalysisJobState::WaitingForRecording:
    case AnalysisJobState::CatchingUp: return RetryStep::kLeave;
    case AnalysisJobState::Cancelling: return RetryStep::kWaitCancel;
    default: return RetryStep::kRerun;
  }
}

// Asks the live runtime and not the stored state, because a job stored as failed or cancelled may
// still have a request in flight, and running it again then would put two runs on one job id.
// Without an analysis service only the AI runtime is asked.
std::expected<bool, EngineError> job_active(engine::EngineState& engine, std::string_view job_id) {
  if (engine.ai().is_running(job_id)) return true;
  if (auto* service = analysis::service_of(engine); service && service->job_has_active_handle(job_id)) {
    return true;
  }
  return false;
}

// Checks that the input a new run would read is still there, so that a retry is refused up front
// instead of being queued only to fail. What is checked depends on the plan's source and, for
// audio, on the job's operation. check_retry calls it only for jobs that would run again.
std::expected<void, EngineError> check_source(engine::EngineState& engine,
                                              const records::ExecutionPlan& plan,
                                              std::string_view job_id) {
  auto& storage = *engine.storage();
  if (plan.source.contract == ArtifactContract::input_bundle) {
    const auto planning = planning_of(engine);
    // The manual hooks can be unset, so they are tested before being called, here as in
    // rebuild_job and cancel_ai_job.
    if (!planning->manual.check_retry) return failed(invalid_state(kManualPlanningUnavailableText));
    return planning->manual.check_retry(engine, job_id);
  }
  if (audio_source(plan)) {
    const auto* job = find_job(plan, job_id);
    if (job == nullptr) return failed(EngineError::NotFound{std::string(job_id)});
    // Applies only when the stored job already names its transcript, which must then still load. A
    // summary with no bound transcript passes, as there is nothing yet to look up.
    if (job->operation == AIKind::summary) {
      auto stored = analysis::store::load_summary_job(storage, job_id);
      if (const auto transcript_id = stored ? analysis::store::bound_transcript_id(stored->job)
                                            : std::nullopt) {
        auto transcript = analysis::store::load_transcript(storage, *transcript_id);
        if (!transcript) return failed(std::move(transcript.error()));
      }
    } else if (job->operation == AIKind::transcription) {
      // Looks at the media state only if the item loads; otherwise the recording check below
      // decides.
      if (auto item = capture::store::item(storage, plan.owner_id);
          item && media_going(item->media_retention)) {
        return failed(invalid_state(kAudioInputDiscardedText));
      }
      auto recording = storage::load_recording(storage, plan.owner_id);
      if (!recording) return failed(std::move(recording.error()));
      // Both conditions matter: a Ready recording with no tracks still has nothing to transcribe.
      if (recording->state != records::RecordingState::Ready || recording->tracks.empty()) {
        return failed(invalid_state(kRecordingAudioUnavailableText));
      }
    }
    return {};
  }
  auto item = capture::store::item(storage, plan.owner_id);
  if (!item) return failed(std::move(item.error()));
  // The epoch must equal the one the plan was made for. With a plan made at epoch 3 and the item
  // now at 4, the retry is refused even if the source is available.
  if (!item->source_available || media_going(item->media_retention) ||
      item->epoch != plan.source.epoch) {
    return failed(invalid_state(kScreenInputUnavailableText));
  }
  return {};
}

// The stored plan and its output of the contract.
Result<std::pair<records::ExecutionPlan, records::PlannedOutput>> plan_output(
    storage::Storage& storage, std::string_view plan_id, ArtifactContract contract) {
  auto plan = store::load_plan(storage, plan_id);
  if (!plan) return failed(std::move(plan.error()));
  const auto* output = find_output(*plan, contract);
  if (output == nullptr) return failed(EngineError::InvalidInput{std::string(kUnknownPlanOutputText)});
  // The pointer leads into the plan, so the entry is copied before the plan is moved into the
  // pair.
  auto chosen = *output;
  return std::pair{std::move(*plan), std::move(chosen)};
}

// Gathers what retry_output applies once every job of the chain has been rebuilt, so that a
// failure halfway leaves only retained frames to undo. Audio and manual jobs add just a row;
// visual jobs also add work for the queue.
struct Rebuilt {
  std::vector<store::JobRow> rows;
  std::vector<records::VisualWork> queued;
  std::vector<std::string> newly_retained;
};

// Prepares the row for running one job again and appends it to rebuilt; retry_output stores it
// later. The plan's source picks one of three paths: audio, input bundle or visual. The known
// flag, false when the job has no stored state, matters only to audio, where it chooses between
// building the work from the plan and resetting the stored work. The visual path finds out for
// itself.
std::expected<void, EngineError> rebuild_job(engine::EngineState& engine,
                                             const records::ExecutionPlan& plan,
                                             const records::PlannedJob& job, bool known,
                                             Rebuilt& rebuilt) {
  auto& storage = *engine.storage();
  if (audio_source(plan)) {
    if (!known) {
      auto row = analysis::audio_job_work(engine, plan, job);
      if (!row) return failed(std::move(row.error()));
      rebuilt.rows.push_back(std::move(*row));
    } else if (job.operation == AIKind::summary) {
      auto stored = analysis::store::load_summary_job(storage, job.id);
      if (!stored) return failed(std::move(stored.error()));
      // The store function returns the edit as a callable, which is applied here to the loaded
      // copy only.
      analysis::store::retry_summary_job()(stored->job);
      rebuilt.rows.push_back({job.id, plan.owner_id, "audio_summary", records::write_json(*stored)});
    } else {
      auto run = analysis::store::load_transcription_run(storage, job.id);
      if (!run) return failed(std::move(run.error()));
      analysis::store::retry_run()(*run);
      rebuilt.rows.push_back({job.id, plan.owner_id, "transcription", records::write_json(*run)});
    }
    return {};
  }
  if (plan.source.contract == ArtifactContract::input_bundle) {
    const auto planning = planning_of(engine);
    if (!planning->manual.load_work) return failed(invalid_state(kManualPlanningUnavailableText));
    auto row = planning->manual.load_work(engine, job.id);
    if (!row) return failed(std::move(row.error()));
    rebuilt.rows.push_back(std::move(*row));
    return {};
  }
  auto work = capture::store::visual_job(storage, job.id);
  if (!work) {
    // Only a missing row is replaced by work made from the plan. Any other error ends the retry,
    // so that a failed read does not lead to saved work being overwritten.
    if (!work.error().is<EngineError::NotFound>()) return failed(std::move(work.error()));
    work = ai::planned_visual_work(engine, plan, job);
    if (!work) return failed(std::move(work.error()));
  }
  auto item = capture::store::item(storage, plan.owner_id);
  if (!item) return failed(std::move(item.error()));
  if (work->source && work->source->frame && item->image_path) {
    // The saved image is read now: the live frame the job was made for may be long gone.
    work->source->frame->handle = std::string(ai::kSavedMediaHandle);
    // The request holds a frame of its own, so both handles have to change together.
    if (work->request.frame) work->request.frame->handle = std::string(ai::kSavedMediaHandle);
  }
  // Clears what the last run left behind; an old error, waiting reason or retry time would
  // otherwise be stored with the newly queued job.
  work->job.state = AnalysisJobState::Queued;
  work->job.error.reset();
  work->job.waiting_reason.reset();
  work->job.retry_at_ms.reset();
  // An entry already in the queue stays there if the retry fails, and it still needs its frame.
  // Such a job is therefore kept out of newly_retained, the list whose frames are released on
  // failure.
  const bool pending = engine.ai().with_queue([&](const std::deque<records::VisualWork>& queue) {
    return std::any_of(queue.begin(), queue.end(),
                       [&](const records::VisualWork& queued) { return queued.job.id == job.id; });
  });
  if (auto kept = ai::retain_frame(engine.ai(), *work); !kept) return failed(std::move(kept.error()));
  if (!pending) rebuilt.newly_retained.push_back(job.id);
  rebuilt.rows.push_back({job.id, plan.owner_id, "visual", records::write_json(*work)});
  rebuilt.queued.push_back(std::move(*work));
  return {};
}

}  // namespace

std::expected<records::AnalysisPlanSnapshot, EngineError> analysis_plan_snapshot(
    engine::EngineState& engine, std::string_view plan_id) {
  auto plan = store::load_plan(*engine.storage(), plan_id);
  if (!plan) return failed(std::move(plan.error()));
  return analysis_plan_snapshot(engine, *plan);
}

// Collects the job records and the cancelled contracts from storage and leaves the assembly to the
// overload below. One job record that cannot be made fails the whole snapshot.
std::expected<records::AnalysisPlanSnapshot, EngineError> analysis_plan_snapshot(
    engine::EngineState& engine, const records::ExecutionPlan& plan) {
  std::vector<records::AIJob> jobs;
  for (const auto& job : plan.jobs) {
    auto record = ai::planned_job_record(engine, plan, job);
    if (!record) return failed(std::move(record.error()));
    jobs.push_back(std::move(*record));
  }
  auto cancelled = store::cancelled_contracts(*engine.storage(), plan.id);
  if (!cancelled) return failed(std::move(cancelled.error()));
  return analysis_plan_snapshot(plan, std::move(jobs), *cancelled);
}

// Works only on what it is given and reads no storage. An output takes the state and error of its
// job, and a cancel mark then overrides the state.
records::AnalysisPlanSnapshot analysis_plan_snapshot(
    const records::ExecutionPlan& plan, std::vector<records::AIJob> jobs,
    const std::vector<records::ArtifactContract>& cancelled) {
  records::AnalysisPlanSnapshot snapshot;
  snapshot.id = plan.id;
  snapshot.owner_id = plan.owner_id;
  snapshot.source_id = plan.source.id;
  // From here on the records must be looked up in snapshot.jobs, as the parameter has been moved
  // from.
  snapshot.jobs = std::move(jobs);
  for (const auto& output : plan.outputs) {
    // Succeeded is kept only for an output that names an artifact; the branches below replace it
    // for the others.
    records::PlanOutputSnapshot entry{output.contract, output.flow, output.job_id,
                                      AnalysisJobState::Succeeded, std::nullopt};
    const auto job = std::find_if(snapshot.jobs.begin(), snapshot.jobs.end(),
                                  [&](const records::AIJob& j) { return j.id == output.job_id; });
    if (job != snapshot.jobs.end()) {
      entry.state = job->state;
      entry.error = job->error;
    } else if (!is_artifact(output.job_id)) {
      // An output naming no job of its plan was never made: not a success.
      entry.state = AnalysisJobState::Interrupted;
      entry.error = std::string(store::kAdmissionInterruptedText);
    }
    // Comes last so that the mark wins over the job's state. A job shared with another output may
    // run on to Succeeded while this output stays Cancelled. An error copied from the job is left
    // in place.
    if (std::find(cancelled.begin(), cancelled.end(), output.contract) != cancelled.end()) {
      entry.state = AnalysisJobState::Cancelled;
    }
    snapshot.outputs.push_back(std::move(entry));
  }
  return snapshot;
}

std::expected<std::optional<records::AnalysisPlanSnapshot>, EngineError> latest_analysis_plan(
    engine::EngineState& engine, std::string_view owner_id) {
  auto id = store::latest_plan_id(*engine.storage(), owner_id);
  if (!id) return failed(std::move(id.error()));
  // An owner without plans is a success with an empty optional, not an error.
  if (!*id) return std::optional<records::AnalysisPlanSnapshot>();
  auto snapshot = analysis_plan_snapshot(engine, **id);
  if (!snapshot) return failed(std::move(snapshot.error()));
  return std::optional<records::AnalysisPlanSnapshot>(std::move(*snapshot));
}

// Keeps the order in which the store returns the ids. If one snapshot fails the call fails, so a
// caller does not mistake a partial list for the full one.
std::expected<std::vector<records::AnalysisPlanSnapshot>, EngineError> analysis_plans(
    engine::EngineState& engine, std::string_view owner_id) {
  auto ids = store::recent_plan_ids(*engine.storage(), owner_id);
  if (!ids) return failed(std::move(ids.error()));
  std::vector<records::AnalysisPlanSnapshot> plans;
  plans.reserve(ids->size());
  for (const auto& id : *ids) {
    auto snapshot = analysis_plan_snapshot(engine, id);
    if (!snapshot) return failed(std::move(snapshot.error()));
    plans.push_back(std::move(*snapshot));
  }
  return plans;
}

// Follows the inputs from an output's job back to the first producer. If C reads the output of B
// and B that of A, asking for C gives C, B, A. An id is added before it is looked up, so the last
// entry may be an artifact id or another id that is not in jobs; retry_output and cancel_output
// skip the artifacts.
std::vector<std::string> output_job_chain(const std::vector<records::PlannedJob>& jobs,
                                          std::string_view job_id) {
  std::vector<std::string> chain;
  std::set<std::string, std::less<>> seen;
  std::string current(job_id);
  // The insert fails on an id met before, so jobs that name each other in a circle end the walk
  // instead of looping forever.
  while (seen.insert(current).second) {
    chain.push_back(current);
    const auto job = std::find_if(jobs.begin(), jobs.end(),
                                  [&](const records::PlannedJob& j) { return j.id == current; });
    if (job == jobs.end()) break;
    const auto* producer = std::get_if<records::InputBinding::JobOutput>(&job->input.value);
    if (producer == nullptr) break;
    current = producer->job_id;
  }
  return chain;
}

// Walks from the output's job back through its producers and refuses at the first one that blocks.
// Jobs that are finished, queued or running do not block, but their producers are still looked at.
// retry_output calls this before it changes anything, and output_actions uses the error text as
// the reason shown to the user.
std::expected<void, EngineError> check_retry(engine::EngineState& engine,
                                             const records::ExecutionPlan& plan,
                                             std::string_view job_id) {
  if (engine.is_closed()) return failed(EngineError::Closed{});
  std::set<std::string, std::less<>> visited;
  std::string current(job_id);
  while (visited.insert(current).second) {
    if (is_artifact(current)) return {};
    auto state = store::job_state(*engine.storage(), current);
    // A planned job without a stored state counts as one to run, since retry_output can build it
    // from the plan. Other read errors are returned.
    RetryStep step = RetryStep::kRerun;
    if (state) {
      step = retry_step(*state);
    } else if (!state.error().is<EngineError::NotFound>()) {
      return failed(std::move(state.error()));
    }
    if (step == RetryStep::kWaitCancel) return failed(invalid_state(kWaitForCancellationText));
    // Only a job that would be started again has to be idle and have its source; one left as it is
    // may well be active.
    if (step == RetryStep::kRerun) {
      auto active = job_active(engine, current);
      if (!active) return failed(std::move(active.error()));
      if (*active) return failed(invalid_state(kWaitForRequestText));
      if (auto checked = check_source(engine, plan, current); !checked) return checked;
    }
    const auto* job = find_job(plan, current);
    if (job == nullptr) return failed(invalid_state(kMissingSavedJobText));
    const auto* producer = std::get_if<records::InputBinding::JobOutput>(&job->input.value);
    // Input that is not another job's output marks the start of the chain, so nothing is left to
    // check.
    if (producer == nullptr) return {};
    current = producer->job_id;
  }
  return {};
}

// Runs again only the jobs of the chain that need it: with A Succeeded, B Failed and C Cancelled,
// B and C get new rows and A's result is kept. The admission lock must be held by the caller, as
// in retry_plan_output and execute_analysis_action.
std::expected<records::AnalysisPlanSnapshot, EngineError> retry_output(
    const EngineRef& state, std::string_view plan_id, ArtifactContract contract) {
  auto& engine = *state;
  auto& storage = *engine.storage();
  auto found = plan_output(storage, plan_id, contract);
  if (!found) return failed(std::move(found.error()));
  auto& [stored_plan, stored_output] = *found;
  auto* plan = &stored_plan;
  const auto* output = &stored_output;
  if (auto checked = check_retry(engine, *plan, output->job_id); !checked) {
    return failed(std::move(checked.error()));
  }
  auto chain = output_job_chain(plan->jobs, output->job_id);
  std::erase_if(chain, [](const std::string& id) { return is_artifact(id); });
  if (auto admitted = ai::check_admission(engine); !admitted) return failed(std::move(admitted.error()));

  Rebuilt rebuilt;
  // Gives back the frames retained so far and must run on each failure exit from here to
  // requeue_output. Once that has succeeded the queued work needs the frames, so it is not called
  // any more.
  auto release = [&] {
    for (const auto& id : rebuilt.newly_retained) engine.ai().release_frame(id);
  };
  // The chain starts at the output, so going backwards handles producers first: for C, B, A the
  // rows are made in the order A, B, C.
  for (auto id = chain.rbegin(); id != chain.rend(); ++id) {
    auto state_of = store::job_state(storage, *id);
    bool known = true;
    if (!state_of) {
      if (!state_of.error().is<EngineError::NotFound>()) {
        release();
        return failed(std::move(state_of.error()));
      }
      known = false;
    } else if (retry_step(*state_of) != RetryStep::kRerun) {
      continue;
    }
    const auto* job = find_job(*plan, *id);
    if (job == nullptr) continue;
    if (auto made = rebuild_job(engine, *plan, *job, known, rebuilt); !made) {
      release();
      return failed(std::move(made.error()));
    }
  }
  // Takes all rebuilt rows in one call, before progress, queue and events are touched, so a
  // failure here leaves those three as they were. The chain passed along also holds the jobs that
  // got no new row.
  if (auto reopened = store::requeue_output(storage, *plan, contract, rebuilt.rows, chain); !reopened) {
    release();
    return failed(std::move(reopened.error()));
  }
  for (const auto& row : rebuilt.rows) engine.progress()->start_job(plan->owner_id, row.id);
  for (auto& work : rebuilt.queued) {
    // Removes an older entry of the same job before the new one is pushed, so that the job is not
    // queued twice.
    engine.ai().with_queue([&](std::deque<records::VisualWork>& queue) {
      std::erase_if(queue, [&](const records::VisualWork& queued) { return queued.job.id == work.job.id; });
    });
    ai::push_pending(engine.ai(), std::move(work));
  }
  jobs::WorkSignal(engine.analysis.work_signal).touch(plan->owner_id);
  engine.events().publish(events::EventKind::kAnalysis, plan->owner_id);
  // Done only once the retry has taken hold, so a refused retry does not advance the output's
  // action state.
  planning_of(engine)->actions.advance(plan->id, contract);
  // Loads the plan again by id, because the copy held here was read before the requeue.
  return analysis_plan_snapshot(engine, plan->id);
}

// Picks who stops the job by the work type in its row. Types other than visual and manual, such as
// the audio_summary and transcription rows of rebuild_job, go to the analysis service.
std::expected<void, EngineError> cancel_ai_job(const EngineRef& state, std::string_view job_id) {
  auto& engine = *state;
  auto work_type = engine.storage()->with_connection([&](database::Connection& conn) {
    return storage::store_value_if_any<std::string>(
        conn, "SELECT work_type FROM analysis_jobs WHERE id=?1", {std::string(job_id)});
  });
  if (!work_type) return failed(std::move(work_type.error()));
  // The outer check above is for a failed query, this one for a query that found no such job.
  if (!*work_type) return failed(EngineError::NotFound{std::string(job_id)});
  if (**work_type == "visual") return ai::cancel_visual_locked(engine, job_id);
  if (**work_type == "manual") {
    const auto planning = planning_of(engine);
    if (!planning->manual.cancel) return failed(invalid_state(kManualPlanningUnavailableText));
    return planning->manual.cancel(engine, job_id);
  }
  return analysis::cancel_job(state, job_id);
}

// Stops only jobs that nothing else needs. If a translation and a summary both read recognition
// job A, cancelling the summary stops the summary's job and leaves A to the translation. The
// caller must hold the admission lock.
std::expected<void, EngineError> cancel_output(const EngineRef& state, std::string_view plan_id,
                                               ArtifactContract contract) {
  auto& engine = *state;
  auto& storage = *engine.storage();
  auto found = plan_output(storage, plan_id, contract);
  if (!found) return failed(std::move(found.error()));
  auto& [stored_plan, stored_output] = *found;
  auto* plan = &stored_plan;
  const auto* output = &stored_output;
  // Must come before the cancelled contracts are read. Without its own mark this output would
  // count as live, its whole chain would land in kept, and no job would be stopped.
  if (auto marked = store::mark_output_cancelled(storage, plan->id, contract); !marked) return marked;
  planning_of(engine)->actions.advance(plan->id, contract);
  auto cancelled = store::cancelled_contracts(storage, plan->id);
  if (!cancelled) return failed(std::move(cancelled.error()));
  std::set<std::string, std::less<>> kept;
  for (const auto& other : plan->outputs) {
    // Outputs cancelled earlier keep nothing alive, so cancelling the last output that uses a
    // shared job stops that job too.
    if (std::find(cancelled->begin(), cancelled->end(), other.contract) != cancelled->end()) continue;
    for (auto& id : output_job_chain(plan->jobs, other.job_id)) kept.insert(std::move(id));
  }
  for (const auto& id : output_job_chain(plan->jobs, output->job_id)) {
    if (kept.contains(id) || is_artifact(id)) continue;
    // The job leaves this plan even when another plan shares it; in that case it is detached here
    // but goes on running.
    if (auto detached = store::remove_plan_job(storage, plan->id, id); !detached) return detached;
    auto shared = store::job_in_other_plan(storage, id, plan->id);
    if (!shared) return failed(std::move(shared.error()));
    // A job that was never stored has no state and is skipped. cancel_ai_job would answer it with
    // NotFound, which would end the loop before the remaining jobs are handled.
    if (*shared || !store::job_state(storage, id)) continue;
    if (auto stopped = cancel_ai_job(state, id); !stopped) return stopped;
  }
  // Sent even if every job was kept, since the mark alone changes what a snapshot of the plan
  // shows.
  engine.events().publish(events::EventKind::kAnalysis, plan->owner_id);
  return {};
}

// For callers that do not hold the admission lock yet. A closed engine is refused inside
// check_retry, so there is no separate test here.
std::expected<records::AnalysisPlanSnapshot, EngineError> retry_plan_output(
    const EngineRef& engine, std::string_view plan_id, ArtifactContract contract) {
  std::lock_guard lock(*engine->ai().admission());
  return retry_output(engine, plan_id, contract);
}

// Takes the admission lock for cancel_output, which does not test for a closed engine itself; the
// test is made here, once the lock is held.
std::expected<void, EngineError> cancel_plan_output(const EngineRef& engine,
                                                    std::string_view plan_id,
                                                    ArtifactContract contract) {
  std::lock_guard lock(*engine->ai().admission());
  // As for a cancel of the job itself (see analysis::request_cancel).
  if (engine->is_closed() || engine->ai().closing()) return failed(EngineError::Closed{});
  return cancel_output(engine, plan_id, contract);
}

}  // namespace pellix::planning::service
