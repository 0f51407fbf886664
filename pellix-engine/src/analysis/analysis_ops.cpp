/*
 * Reads and changes the analysis of a recording: its consistent view, its settings, and the start,
 * retry and cancel of its transcription and summary jobs. A start goes from summarize or
 * transcribe through recording_request to the planning callback, and the job it planned is then
 * read back from storage. Job state lives in storage; each change is written there first and then
 * announced by a kAnalysis event for the owner. Locks nest in one order: the service's request
 * mutex, the AI admission lock, then the service's admission mutex. cancel_job takes none of them,
 * so request_cancel wraps it with the admission lock and the closing check.
 */
#include "analysis/analysis_ops.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "ai/ai_queue.h"
#include "ai/ai_runtime.h"
#include "analysis/analysis_service.h"
#include "core/inference/inference_selection.h"
#include "inference/provider_registry.h"
#include "runtime/runtime.h"
#include "storage/capture_store.h"
#include "storage/planning_store.h"

namespace pellix::analysis {
namespace {

using engine::EngineError;
using State = records::AnalysisJobState;

// A job in any other state is handed back by retry_job unchanged and as a success, so retrying one
// that is under way or has succeeded does nothing.
bool retryable(State state) {
  return state == State::WaitingForProvider || state == State::AwaitingSetup ||
         state == State::Cancelled || state == State::Interrupted || state == State::Failed;
}

// A job in such a state gives way to a newly planned one; the others are still on their way.
bool replaceable(State state) {
  // Two states differ from retryable: Succeeded gives way to a new plan but cannot be retried,
  // while Interrupted can be retried but does not give way, so a plain request on it returns the
  // interrupted job.
  return state == State::WaitingForProvider || state == State::AwaitingSetup ||
         state == State::Cancelled || state == State::Failed || state == State::Succeeded;
}

// Held from a request's look at the recording's latest job to the plan it submits.
std::unique_lock<std::mutex> serialize_requests(engine::EngineState& engine) {
  auto* service = service_of(engine);
  // Without a service the returned lock owns no mutex and holds nobody off; planning_of is then
  // empty as well, so submit_for refuses the request anyway.
  return service == nullptr ? std::unique_lock<std::mutex>()
                            : std::unique_lock<std::mutex>(service->request_mutex());
}

// Any callback in the result may be empty, and all of them are when there is no service, so
// callers test the one they need before calling it.
PlanningCalls planning_of(engine::EngineState& engine) {
  auto* service = service_of(engine);
  return service == nullptr ? PlanningCalls{} : service->planning();
}

// Plans the recording's request for `output` and returns the id of the job that makes it.
std::expected<std::string, EngineError> submit_for(engine::EngineState& engine,
                                                   std::string_view recording_id,
                                                   records::ArtifactContract output,
                                                   std::optional<std::string_view> template_id,
                                                   std::string_view missing) {
  const auto planning = planning_of(engine);
  if (!planning.submit_request) {
    return std::unexpected(EngineError::InvalidState{std::string(kPlanningUnavailableText)});
  }
  auto request = recording_request(engine, recording_id, output, template_id);
  if (!request) return std::unexpected(std::move(request.error()));
  auto plan = planning.submit_request(std::move(*request));
  if (!plan) return std::unexpected(std::move(plan.error()));
  // A plan can hold more than the job asked for: a summary request that includes the source text
  // also asks for a transcript. Only the job whose output matches is returned, and `missing` is
  // the caller's error text for a plan without one.
  for (const auto& job : plan->jobs) {
    if (job.output == output) return job.id;
  }
  return std::unexpected(EngineError::InvalidState{std::string(missing)});
}

// Waits for the stopped requests of a cancelled job, then settles it as Cancelled.
asio::awaitable<void> settle_cancellation(std::shared_ptr<engine::EngineState> engine,
                                          std::string job_id, std::string owner_id, bool summary,
                                          std::vector<std::shared_ptr<RunHandle>> handles) {
  // Waiting for one handle after another costs no more than the slowest, because cancel_job has
  // signalled them all before this task starts. Each handle is released as soon as its run has
  // stopped.
  for (auto& handle : handles) {
    auto stopped = wait_run_stopped(handle);
    co_await std::move(stopped);
    handle.reset();
  }
  auto& storage = *engine->storage();
  if (summary) {
    (void)store::update_summary_job(storage, job_id, store::settle_cancelling_summary());
  } else {
    (void)store::update_transcription_run(storage, job_id, store::settle_cancelling_run());
  }
  engine->events().publish(events::EventKind::kAnalysis, owner_id);
  // Comes last and pairs with the add() in cancel_job, so whoever waits for the tasks also waits
  // for the settled state and its event.
  engine->tasks().done();
}

}  // namespace

// An optimistic read: the parts come from separate calls, so the job states and the progress
// revision are taken before and after them, and a round in which either moved is thrown away. If
// settle_cancellation turns a job from Cancelling to Cancelled in between, the two state lists
// differ and the loop reads everything again.
std::expected<AnalysisSnapshot, EngineError> snapshot(engine::EngineState& engine,
                                                      std::string_view recording_id) {
  auto& storage = *engine.storage();
  const auto planning = planning_of(engine);
  // Keeps retry_job and request_cancel out for the whole read, since they take the same lock.
  // Progress reports and settle_cancellation do not take it, which is why the comparison is still
  // needed.
  std::lock_guard admission(*engine.ai().admission());
  for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
    auto before = planning::store::owner_job_states(storage, recording_id);
    if (!before) return std::unexpected(std::move(before.error()));
    // Must be read before the stored analysis and the progress; taken later, it would miss a
    // change that came during those reads.
    const auto revision = engine.progress()->revision();
    auto stored = store::load_analysis(storage, recording_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto progress = engine.progress()->snapshot(recording_id);
    std::vector<records::AnalysisExecutionSnapshot> executions;
    // No callback leaves the list of executions empty, whereas a callback that fails ends the
    // whole snapshot.
    if (planning.output_actions) {
      auto actions = planning.output_actions(recording_id);
      if (!actions) return std::unexpected(std::move(actions.error()));
      executions = std::move(*actions);
    }
    auto after = planning::store::owner_job_states(storage, recording_id);
    if (!after) return std::unexpected(std::move(after.error()));
    if (*after != *before || engine.progress()->revision() != revision) continue;
    // Once the stored summary exists, the preview of the job that made it is dropped, so a reader
    // doesn't get both the partial and the final text. Previews of other jobs stay, such as one
    // for a newer summary.
    if (stored->summary) {
      std::erase_if(progress.previews, [&](const auto& preview) {
        return preview.job_id == stored->summary->job_id;
      });
    }
    return AnalysisSnapshot{std::move(executions), std::move(progress), std::move(*stored)};
  }
  // After kSnapshotAttempts unsettled rounds the caller gets an error instead of parts from
  // different moments.
  return std::unexpected(EngineError::InvalidState{std::string(kSnapshotChangedText)});
}

// Reads with no recording id, the same key under which set_settings stores when it is given none.
std::expected<records::AnalysisSettings, EngineError> defaults(engine::EngineState& engine) {
  return store::analysis_settings(*engine.storage(), std::nullopt);
}

std::expected<void, EngineError> set_settings(engine::EngineState& engine,
                                              std::optional<std::string_view> recording_id,
                                              records::AnalysisSettings settings) {
  // Normalised before anything is compared or stored, so the checks below see the selection
  // exactly as it will be saved.
  settings.summary_inference =
      inference::for_operation(settings.summary_inference, records::AIKind::summary);
  auto& storage = *engine.storage();
  if (recording_id) {
    // The lambda returns a copy, so nothing below refers into the table once with_table has
    // returned.
    auto recording = engine.with_table(
        [&](engine::EngineTable& table) -> std::optional<records::RecordingSnapshot> {
          const auto found = table.snapshots.find(std::string(*recording_id));
          if (found == table.snapshots.end()) return std::nullopt;
          return found->second;
        });
    if (!recording) return std::unexpected(EngineError::NotFound{std::string(*recording_id)});
    auto current = store::analysis_settings(storage, recording_id);
    if (!current) return std::unexpected(std::move(current.error()));
    // Only language and transcription timing are locked during a recording. Values are compared,
    // so a save that repeats the current two passes and can still change the summary choice.
    if (recording->state == records::RecordingState::Recording &&
        (current->language != settings.language ||
         current->transcription_timing != settings.transcription_timing)) {
      return std::unexpected(
          EngineError::InvalidState{std::string(kLanguageLockedWhileRecordingText)});
    }
  }
  // Read for both cases, since a change of the defaults skips the block above but also needs the
  // earlier selection for the comparison below.
  auto current = store::analysis_settings(storage, recording_id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (auto valid = inference::validate(settings.summary_inference); !valid) {
    return std::unexpected(EngineError::Analysis{std::move(valid.error())});
  }
  const auto& before = current->summary_inference;
  const auto& after = settings.summary_inference;
  const bool same_choice = before.provider == after.provider && before.model == after.model &&
                           before.effort == after.effort;
  // The provider is asked only when the choice really changes or a non-standard speed is newly
  // chosen. With provider, model and effort equal, going back to standard speed, or changing only
  // the language, is stored without its answer.
  if (!same_choice || (before.speed != after.speed && after.speed != records::InferenceSpeed::standard)) {
    if (auto checked = engine.providers().validate(after); !checked) return checked;
  }
  if (auto stored = store::set_analysis_settings(storage, recording_id, settings); !stored) {
    return stored;
  }
  engine.events().publish(events::EventKind::kAnalysis, recording_id);
  return {};
}

std::expected<records::AIJob, EngineError> retry_job(engine::EngineState& engine,
                                                     std::string_view job_id) {
  // One retry, cancel, dispatch or admission at a time: a retry that reads the queue as it was
  // before another admission could put a twenty-first request on it.
  std::lock_guard ai_admission(*engine.ai().admission());
  // Declared outside the if so that the lock lasts to the end of the function; with no service it
  // stays empty.
  std::unique_lock<std::mutex> admission;
  if (auto* service = service_of(engine)) admission = std::unique_lock(service->admission_mutex());
  if (engine.is_closed()) return std::unexpected(EngineError::Closed{});
  auto& storage = *engine.storage();
  auto job = planning::store::load_job(storage, job_id);
  if (!job) return job;
  if (!retryable(job->state)) return job;
  // Comes after the state check, so a full queue does not turn a retry of a job already under way
  // into an error.
  if (auto admitted = ai::check_admission(engine, ai::kQueueFullText); !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  if (job->kind == records::AIKind::summary) {
    auto stored = store::load_summary_job(storage, job_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // A job still waiting for its transcription has no transcript to lose yet.
    if (const auto transcript_id = store::bound_transcript_id(stored->job)) {
      // Loaded only to prove that the bound transcript still exists. If it does not, the error
      // returns before the reset and the job keeps its state.
      if (auto transcript = store::load_transcript(storage, *transcript_id); !transcript) {
        return std::unexpected(std::move(transcript.error()));
      }
    }
    auto reset = store::update_summary_job(storage, job_id, store::retry_summary_job());
    if (!reset) return std::unexpected(std::move(reset.error()));
  } else {
    // When no capture item is found the retention check is skipped. discard_pending passes here,
    // although transcribe refuses it for a new run.
    if (auto item = capture::store::item(storage, job->owner_id)) {
      if (item->media_retention == records::MediaRetentionState::removing ||
          item->media_retention == records::MediaRetentionState::discarded) {
        return std::unexpected(EngineError::InvalidState{std::string(kAudioInputDiscardedText)});
      }
    }
    auto reset = store::update_transcription_run(storage, job_id, store::retry_run());
    if (!reset) return std::unexpected(std::move(reset.error()));
  }
  // Progress, work signal and event follow the successful reset, so a failed write announces
  // nothing. The job is not run here; the signal marks its owner as having work.
  engine.progress()->start_job(job->owner_id, std::string(job_id));
  jobs::WorkSignal(engine.analysis.work_signal).touch(job->owner_id);
  engine.events().publish(events::EventKind::kAnalysis, job->owner_id);
  // Read again because `job` still holds the state from before the reset.
  return planning::store::load_job(storage, job_id);
}

std::expected<void, EngineError> request_cancel(const std::shared_ptr<engine::EngineState>& state,
                                                std::string_view job_id) {
  // Under the admission lock a cancel either ends before the AI work closes, its settling task
  // among those the shutdown waits for, or finds the engine closing. One let through later would
  // write a cancelling state that nothing settles and start its task on a runtime being dropped.
  std::lock_guard ai_admission(*state->ai().admission());
  if (state->is_closed() || state->ai().closing()) return std::unexpected(EngineError::Closed{});
  return cancel_job(state, job_id);
}

std::expected<void, EngineError> cancel_job(const std::shared_ptr<engine::EngineState>& state,
                                            std::string_view job_id) {
  auto& engine = *state;
  auto& storage = *engine.storage();
  auto job = planning::store::load_job(storage, job_id);
  if (!job) return std::unexpected(std::move(job.error()));
  // Cancelling a settled job succeeds without writing or publishing anything.
  if (store::is_settled(job->state)) return {};
  const bool summary = job->kind == records::AIKind::summary;
  // Handles are looked up by job id and, for a transcription, also by the request id of each
  // source: a run with two sources gives three keys, a summary one.
  std::vector<std::string> keys{std::string(job_id)};
  if (!summary) {
    auto run = store::load_transcription_run(storage, job_id);
    if (!run) return std::unexpected(std::move(run.error()));
    for (const auto& source : run->sources) keys.push_back(source.request_id);
  }
  auto* service = service_of(engine);
  std::vector<std::shared_ptr<RunHandle>> handles;
  if (service != nullptr) {
    for (const auto& key : keys) {
      if (auto handle = service->run_handle(key)) handles.push_back(std::move(handle));
    }
  }
  // With no running request there is nothing to wait for and the job is Cancelled at once.
  // Otherwise it is stored as Cancelling, and settle_cancellation finishes it after the last run
  // has stopped.
  const State target = handles.empty() ? State::Cancelled : State::Cancelling;
  engine.scheduler()->finish(job_id);
  engine.progress()->cancel(std::string(job_id));
  if (summary) {
    auto written = store::update_summary_job(storage, job_id, store::set_summary_state(target));
    if (!written) return std::unexpected(std::move(written.error()));
  } else {
    auto written = store::update_transcription_run(storage, job_id, store::set_run_state(target));
    if (!written) return std::unexpected(std::move(written.error()));
  }
  if (!summary && !handles.empty() && service != nullptr) service->close_live_input(job->owner_id);
  // Signalled after the state is stored, so a run that stops immediately already finds Cancelling
  // there.
  for (const auto& handle : handles) signal_run_state(*handle, kRunStopped);
  if (!handles.empty()) {
    // Counted before the spawn, not inside the coroutine, so there is no moment in which the task
    // exists but a wait for the tasks would miss it.
    engine.tasks().add();
    // The coroutine can outlive this call, so it gets its own string made from the job_id view and
    // a shared owner of the engine.
    runtime::spawn_detached(
        engine.executor(),
        settle_cancellation(state, std::string(job_id), job->owner_id, summary,
                            std::move(handles)));
  }
  engine.events().publish(events::EventKind::kAnalysis, job->owner_id);
  return {};
}

std::expected<records::AnalysisRequest, EngineError> recording_request(
    engine::EngineState& engine, std::string_view recording_id, records::ArtifactContract output,
    std::optional<std::string_view> template_id) {
  auto settings = store::analysis_settings(*engine.storage(), recording_id);
  if (!settings) return std::unexpected(std::move(settings.error()));
  using records::ArtifactContract;
  records::AnalysisRequest request;
  // The outputs depend on both the request and the settings: asking for a transcript gives only a
  // transcript; asking for a summary gives a summary, preceded by a transcript when
  // include_source_text is set.
  if (output == ArtifactContract::transcript || settings->include_source_text) {
    request.outputs.push_back(records::OutputRequest{
        ArtifactContract::transcript, inference::default_for(records::AIKind::transcription)});
  }
  if (output == ArtifactContract::summary) {
    request.outputs.push_back(records::OutputRequest{
        ArtifactContract::summary,
        inference::for_operation(settings->summary_inference, records::AIKind::summary)});
  }
  request.owner_id = std::string(recording_id);
  request.source = ArtifactContract::audio;
  request.language = settings->language;
  request.template_id = template_id ? std::string(*template_id) : settings->summary_template_id;
  request.translation = records::default_translation_specification();
  // Names only the output asked for; a transcript that merely accompanies a summary is not forced.
  request.force = {output};
  request.scope = records::SummaryScope::current;
  request.live = false;
  return request;
}

std::expected<records::SummaryJob, EngineError> summarize(
    engine::EngineState& engine, std::string_view recording_id,
    std::optional<std::string_view> template_id, bool retry) {
  const auto serial = serialize_requests(engine);
  auto& storage = *engine.storage();
  auto analysis = store::load_analysis(storage, recording_id);
  if (!analysis) return std::unexpected(std::move(analysis.error()));
  if (const auto& job = analysis->summary_job) {
    // A retry of a succeeded summary does not enter here: Succeeded is replaceable, so it falls
    // through and a new job is planned.
    if (retry && job->state != State::Succeeded) {
      auto plans = planning::store::owner_plans(storage, recording_id);
      if (!plans) return std::unexpected(std::move(plans.error()));
      // Points into `plans`, which therefore has to stay alive and unchanged until the retry below
      // has used the id.
      const records::ExecutionPlan* holder = nullptr;
      for (const auto& [rowid, plan] : *plans) {
        const bool holds = std::any_of(plan.jobs.begin(), plan.jobs.end(),
                                       [&](const records::PlannedJob& j) { return j.id == job->id; });
        if (holds) {
          holder = &plan;
          break;
        }
      }
      // A job that belongs to a plan is retried through that plan, by plan id and output; only one
      // that no plan lists goes straight to retry_job.
      if (holder != nullptr) {
        const auto planning = planning_of(engine);
        if (!planning.retry_output) {
          return std::unexpected(EngineError::InvalidState{std::string(kPlanningUnavailableText)});
        }
        if (auto again = planning.retry_output(holder->id, records::ArtifactContract::summary);
            !again) {
          return std::unexpected(std::move(again.error()));
        }
      } else if (auto again = retry_job(engine, job->id); !again) {
        return std::unexpected(std::move(again.error()));
      }
      auto reread = store::load_summary_job(storage, job->id);
      if (!reread) return std::unexpected(std::move(reread.error()));
      return std::move(reread->job);
    }
    // A job still on its way is returned as it is, so the template_id of this request has no
    // effect on it.
    if (!replaceable(job->state)) return *job;
  }
  auto job_id = submit_for(engine, recording_id, records::ArtifactContract::summary, template_id,
                           kMissingSummaryOutputText);
  if (!job_id) return std::unexpected(std::move(job_id.error()));
  auto stored = store::load_summary_job(storage, *job_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::move(stored->job);
}

std::expected<records::TranscriptionRun, EngineError> transcribe(engine::EngineState& engine,
                                                                 std::string_view recording_id,
                                                                 bool retry) {
  const auto serial = serialize_requests(engine);
  auto& storage = *engine.storage();
  auto analysis = store::load_analysis(storage, recording_id);
  if (!analysis) return std::unexpected(std::move(analysis.error()));
  if (const auto& run = analysis->transcription) {
    // Unlike summarize, this goes to retry_job without looking for a plan that holds the run.
    if (retry && run->state != State::Succeeded) {
      if (auto again = retry_job(engine, run->id); !again) {
        return std::unexpected(std::move(again.error()));
      }
      return store::load_transcription_run(storage, run->id);
    }
    if (!replaceable(run->state)) return *run;
  }
  // Checked only when a new run is needed, so a run already on its way is still returned after a
  // discard was asked for. Here even a pending discard is enough to refuse.
  if (auto item = capture::store::item(storage, recording_id)) {
    using Retention = records::MediaRetentionState;
    if (item->media_retention == Retention::discard_pending ||
        item->media_retention == Retention::removing ||
        item->media_retention == Retention::discarded) {
      return std::unexpected(EngineError::InvalidState{std::string(kRecordingAudioDiscardedText)});
    }
  }
  auto job_id = submit_for(engine, recording_id, records::ArtifactContract::transcript,
                           std::nullopt, kMissingTranscriptionOutputText);
  if (!job_id) return std::unexpected(std::move(job_id.error()));
  return store::load_transcription_run(storage, *job_id);
}

std::expected<void, EngineError> summary_step_gate(engine::EngineState& engine,
                                                   const runtime::CancellationToken& token,
                                                   std::string_view provider_id) {
  // Cancellation is tested first, so a cancelled step reports that even when an active capture
  // would also hold it back.
  if (token.is_cancelled()) {
    return std::unexpected(EngineError::Analysis{core::AnalysisError::cancelled()});
  }
  auto* service = service_of(engine);
  // Without a service or an active capture every provider may go ahead.
  if (service == nullptr || !service->capture_active()) return {};
  // Only the provider is filled in, so the answer is the provider's policy without regard to the
  // chosen model, effort or speed.
  records::InferenceSelection selection;
  selection.provider = std::string(provider_id);
  if (engine.providers().policy(selection).runs_during_recording) return {};
  return std::unexpected(EngineError::InvalidState{std::string(kSummaryAfterRecordingText)});
}

}  // namespace pellix::analysis
