#include "planning/audio_plans.h"

#include <map>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include "ai/ai_runtime.h"
#include "analysis/analysis_service.h"
#include "analysis/summary_job.h"
#include "core/analysis/default_analysis_settings.h"
#include "core/inference/inference_selection.h"
#include "core/planning/plan_builder.h"
#include "inference/inference_target.h"
#include "inference/unrunnable_work.h"
#include "inference/provider_registry.h"
#include "planning/plan_submission.h"
#include "planning/service_result.h"
#include "planning/planning_state.h"
#include "records/codec.h"
#include "storage/analysis_store.h"
#include "storage/capture_store.h"
#include "storage/pending_summaries.h"
#include "storage/planning_store.h"
#include "storage/summary_templates.h"

namespace pellix::analysis {
namespace {

using engine::EngineError;
using records::AIKind;
using records::AnalysisJobState;
using records::ArtifactContract;

using planning::service::failed;

std::string audio_plan_id() { return ai::uid().value_or(std::string()); }

// A copy of the recording's entry in the engine's table, none when the engine does not track it.
std::optional<records::RecordingSnapshot> tracked(engine::EngineState& engine,
                                                  std::string_view recording_id) {
  return engine.with_table([&](engine::EngineTable& table) -> std::optional<records::RecordingSnapshot> {
    const auto found = table.snapshots.find(std::string(recording_id));
    if (found == table.snapshots.end()) return std::nullopt;
    return found->second;
  });
}

bool media_going(engine::EngineState& engine, std::string_view owner_id) {
  auto item = capture::store::item(*engine.storage(), owner_id);
  return item && (item->media_retention == records::MediaRetentionState::removing ||
                  item->media_retention == records::MediaRetentionState::discarded);
}

std::optional<std::string> output_flow(const records::ExecutionPlan& plan, std::string_view job_id) {
  for (const auto& output : plan.outputs) {
    if (output.job_id == job_id) return output.flow;
  }
  return std::nullopt;
}

// Whether these settings make work without being asked: a transcription run or a summary.
bool asks_for_automatic_work(const records::AnalysisSettings& settings) {
  return (settings.include_source_text &&
          settings.transcription_timing != records::TranscriptionTiming::Manual) ||
         settings.summary_timing == records::SummaryTiming::Automatic;
}

// What the dispatch pass needs of a recording in the engine's table.
struct TrackedRecording {
  std::string id;
  records::RecordingState state{};
  std::vector<records::AudioSource> used_sources;
  std::uint64_t duration_frames = 0;
};

// The recordings a pass asks about, each looked up in the engine's table at its first question
// and remembered for the rest of the pass. A pass names a few recordings (candidates, pending
// runs and jobs); copying the whole table for them cost a pass over a library of thousands
// most of its time, at every wake of the AI worker.
class TrackedRecordings {
 public:
  explicit TrackedRecordings(engine::EngineState& engine) : engine_(engine) {}

  // None when the engine does not track `id`.
  const TrackedRecording* find(std::string_view id) {
    auto known = seen_.find(id);
    if (known == seen_.end()) {
      std::optional<TrackedRecording> copy =
          engine_.with_table([&](engine::EngineTable& table) -> std::optional<TrackedRecording> {
            const auto found = table.snapshots.find(std::string(id));
            if (found == table.snapshots.end()) return std::nullopt;
            const auto& snapshot = found->second;
            return TrackedRecording{found->first, snapshot.state, snapshot.used_sources,
                                    snapshot.duration_frames};
          });
      known = seen_.emplace(std::string(id), std::move(copy)).first;
    }
    return known->second ? &*known->second : nullptr;
  }

 private:
  engine::EngineState& engine_;
  std::map<std::string, std::optional<TrackedRecording>, std::less<>> seen_;
};

using Failure = std::pair<std::string, EngineError>;
std::unexpected<Failure> fail_for(std::string owner, EngineError error) {
  return std::unexpected(Failure{std::move(owner), std::move(error)});
}

// A pending summary that no setup can ever let run here fails with the reason.
store::SummaryChange refuse_unrunnable_summary(std::string reason) {
  return [reason = std::move(reason)](records::SummaryJob& job) {
    if (!store::is_pending_summary(job.state)) return;
    job.state = AnalysisJobState::Failed;
    job.error = reason;
    job.retry_at_ms.reset();
  };
}

}  // namespace

records::TranscriptionRun new_transcription_run(std::string recording_id,
                                                records::RecognitionLanguage language,
                                                records::TranscriptionTiming timing,
                                                const std::vector<records::AudioSource>& sources,
                                                std::uint64_t expected_frames) {
  records::TranscriptionRun run;
  run.id = audio_plan_id();
  run.recording_id = std::move(recording_id);
  run.language = language;
  run.timing = timing;
  run.state = AnalysisJobState::Queued;
  for (const auto source : sources) {
    run.sources.push_back(records::TranscriptionSource{source, AnalysisJobState::Queued,
                                                       audio_plan_id(), 0, false, std::nullopt});
  }
  run.created_at_ms = ai::now();
  run.expected_frames = expected_frames;
  return run;
}

scheduling::SchedulerRequest new_generation_request(std::string request_id, std::string owner_id,
                                                    AIKind kind, records::InferenceSelection selection,
                                                    std::uint64_t created_at_ms, bool first) {
  std::string group = request_id;
  return scheduling::SchedulerRequest{std::move(request_id), std::move(owner_id), std::move(group),
                                      std::move(selection), created_at_ms, first, true,
                                      records::SourceClass::audio, kind};
}

PlanResult<std::optional<std::string>> reusable_transcription_run(
    engine::EngineState& engine, std::string_view recording_id, records::RecognitionLanguage language) {
  auto analysis = store::load_analysis(*engine.storage(), recording_id);
  if (!analysis) return failed(std::move(analysis.error()));
  const auto& run = analysis->transcription;
  if (!run || run->language != language) return std::optional<std::string>();
  switch (run->state) {
    case AnalysisJobState::Queued:
    case AnalysisJobState::Running:
    case AnalysisJobState::WaitingForRecording:
    case AnalysisJobState::CatchingUp:
    case AnalysisJobState::Interrupted: return std::optional<std::string>(run->id);
    default: return std::optional<std::string>();
  }
}

PlanResult<planning::store::JobRow> audio_job_work(engine::EngineState& engine,
                                                   const records::ExecutionPlan& plan,
                                                   const records::PlannedJob& job) {
  auto recording = tracked(engine, plan.owner_id);
  if (!recording) return failed(EngineError::NotFound{plan.owner_id});
  auto& storage = *engine.storage();
  if (job.operation == AIKind::transcription) {
    if (auto settings = store::analysis_settings(storage, plan.owner_id); !settings) {
      return failed(std::move(settings.error()));
    }
    auto run = new_transcription_run(plan.owner_id, plan.language,
                                     records::TranscriptionTiming::AfterSave,
                                     recording->used_sources, recording->duration_frames);
    run.id = job.id;
    if (recording->state != records::RecordingState::Ready) {
      run.state = AnalysisJobState::WaitingForRecording;
    }
    return planning::store::JobRow{job.id, plan.owner_id, "transcription", records::write_json(run)};
  }
  if (job.operation != AIKind::summary) {
    return failed(EngineError::InvalidInput{std::string(kInvalidAudioPlanOperationText)});
  }
  auto chosen = store::template_prompt(storage, plan.template_id);
  if (!chosen) return failed(std::move(chosen.error()));
  records::StoredSummary stored;
  auto& summary = stored.job;
  summary.id = job.id;
  summary.recording_id = plan.owner_id;
  if (const auto* output = std::get_if<records::InputBinding::JobOutput>(&job.input.value)) {
    if (output->contract == ArtifactContract::transcript) summary.transcript_id = output->job_id;
    summary.input = job.input;
  } else if (const auto* artifact = std::get_if<records::InputBinding::Artifact>(&job.input.value);
             artifact != nullptr && artifact->artifact.contract == ArtifactContract::transcript) {
    // A reused transcript is the summary's input from the start.
    summary.transcript_id = artifact->artifact.id;
  }
  summary.provenance = records::InputProvenance{plan.source.id, {}, output_flow(plan, job.id)};
  summary.language = plan.language;
  summary.state = AnalysisJobState::Queued;
  summary.template_id = plan.template_id;
  summary.template_version = plan.template_version;
  summary.template_name = chosen->record.name;
  summary.inference = job.executor.selection;
  summary.created_at_ms = plan.created_at_ms;
  stored.snapshot = job.summary;
  stored.prompt = plan.prompt;
  return planning::store::JobRow{job.id, plan.owner_id, "audio_summary", records::write_json(stored)};
}

PlanResult<void> save_audio_plan_job(engine::EngineState& engine, const records::ExecutionPlan& plan,
                                     const records::PlannedJob& job) {
  auto row = audio_job_work(engine, plan, job);
  if (!row) return failed(std::move(row.error()));
  if (auto saved = planning::store::save_job(*engine.storage(), *row); !saved) return saved;
  engine.progress()->start_job(plan.owner_id, job.id);
  jobs::WorkSignal(engine.analysis.work_signal).touch(plan.owner_id);
  return {};
}

PlanResult<void> ensure_run_plan(engine::EngineState& engine, const records::TranscriptionRun& run) {
  auto& storage = *engine.storage();
  auto planned_already = planning::store::job_in_plan(storage, run.id);
  if (!planned_already) return failed(std::move(planned_already.error()));
  if (*planned_already) return {};
  records::AnalysisRequest request;
  request.owner_id = run.recording_id;
  request.source = ArtifactContract::audio;
  request.outputs = {{ArtifactContract::transcript, inference::default_for(AIKind::transcription)}};
  request.template_id = std::string(store::kGeneralTemplateId);
  request.language = run.language;
  request.live = run.timing == records::TranscriptionTiming::Live;
  auto target = inference::executor({engine.providers(), engine.natives()},
                                    request.outputs.front().selection, AIKind::transcription);
  if (!target) return failed(std::move(target.error()));
  const records::ExecutorSpec executor{target->selection, target->model, std::nullopt};
  records::SourceSnapshot source;
  source.id = "audio:" + run.recording_id;
  source.owner_id = run.recording_id;
  source.contract = ArtifactContract::audio;
  auto plan_id = ai::uid();
  if (!plan_id) return failed(std::move(plan_id.error()));
  auto plan = planning::build_plan(request, source, {}, std::span(&executor, 1), std::move(*plan_id));
  if (!plan) return failed(engine::use_case_failure(plan.error()));
  if (!plan->jobs.empty()) plan->jobs.front().id = run.id;
  if (!plan->outputs.empty()) plan->outputs.front().job_id = run.id;
  plan->template_id = request.template_id;
  plan->created_at_ms = run.created_at_ms;
  if (auto stored = planning::store::insert_source(storage, plan->source); !stored) return stored;
  return planning::store::insert_plan(storage, *plan);
}

PlanResult<void> admit_automatic_summary(engine::EngineState& engine, std::string_view recording_id) {
  std::lock_guard lock(*engine.ai().admission());
  auto& storage = *engine.storage();
  auto analysis = store::load_analysis(storage, recording_id);
  if (!analysis) return failed(std::move(analysis.error()));
  if (analysis->settings.summary_timing != records::SummaryTiming::Automatic ||
      analysis->summary_job) {
    return {};
  }
  if (analysis->transcript) {
    if (analysis->transcript->segment_count == 0) return {};
    auto first = store::is_first_transcription_run(storage, recording_id, analysis->transcript->run_id);
    if (!first) return failed(std::move(first.error()));
    if (!*first) return {};
  }
  const auto planning = planning::planning_of(engine);
  if (!planning->recording_request) return {};
  auto request = planning->recording_request(engine, recording_id, ArtifactContract::summary);
  if (!request) return failed(std::move(request.error()));
  auto admitted = planning::service::admit_plan(engine, std::move(*request), false);
  if (!admitted) return failed(std::move(admitted.error()));
  return {};
}

std::expected<void, Failure> dispatch_pass(engine::EngineState& engine) {
  auto* service = service_of(engine);
  if (service == nullptr || service->closed()) return {};
  auto& storage = *engine.storage();
  auto& scheduler = *engine.scheduler();
  // Once the engine closes nothing more may start: a pass over a long queue ends where it is
  // rather than hold the shutdown until it has looked at every job.
  const auto closing = [&] { return engine.ai().closing() || service->closed(); };
  TrackedRecordings tracked(engine);
  auto is_tracked = [&](std::string_view id) { return tracked.find(id) != nullptr; };
  auto is_saved = [&](std::string_view id) {
    const TrackedRecording* found = tracked.find(id);
    return found && found->state == records::RecordingState::Ready;
  };

  // 1. Runs the settings ask for, and automatic summaries. One read of the whole library finds
  // the few recordings that may need either; each of those is read again under the lock that
  // makes its run, so what is acted on is never older than the lock. A recording whose analysis
  // cannot be read or written is passed over and its failure reported at the end: one damaged
  // row must not keep every other recording, or the pending work below, from being served.
  std::optional<Failure> passed_over;
  const auto pass_over = [&](std::string owner, EngineError error) {
    if (!passed_over) passed_over.emplace(std::move(owner), std::move(error));
  };
  // A recording without settings of its own follows the built-in defaults.
  // In id order, as the table lists them.
  std::set<std::string> candidates;
  if (asks_for_automatic_work(default_analysis_settings())) {
    auto analyses = store::load_analyses(storage);
    if (!analyses) return fail_for({}, std::move(analyses.error()));
    for (const auto& analysis : *analyses) {
      const auto& settings = analysis.settings;
      const bool wants_run = !analysis.transcription && settings.include_source_text &&
                             settings.transcription_timing != records::TranscriptionTiming::Manual;
      const bool wants_summary =
          settings.summary_timing == records::SummaryTiming::Automatic && !analysis.summary_job &&
          !(analysis.transcript && analysis.transcript->segment_count == 0);
      if (wants_run || wants_summary) candidates.insert(analysis.recording_id);
    }
  } else {
    // Only a recording's own settings can ask for it: the rest of the library is not read.
    // Each of these is read again below, where what it asks for is decided.
    auto own = store::recordings_with_own_settings(storage);
    if (!own) return fail_for({}, std::move(own.error()));
    for (auto& id : *own) candidates.insert(std::move(id));
  }
  for (const std::string& candidate : candidates) {
    if (closing()) return {};
    const TrackedRecording* found = tracked.find(candidate);
    if (!found) continue;
    const TrackedRecording& recording = *found;
    {
      // Settling a recording before its media go makes the same run under the same lock.
      std::lock_guard admission(service->admission_mutex());
      auto analysis = store::load_analysis(storage, recording.id);
      if (!analysis) {
        pass_over(recording.id, std::move(analysis.error()));
        continue;
      }
      const auto& settings = analysis->settings;
      // A run after saving waits for the save: made while the recording still records, it would
      // know only the sources used so far and succeed without hearing the ones added later.
      if (!analysis->transcription && settings.include_source_text &&
          settings.transcription_timing != records::TranscriptionTiming::Manual &&
          recording.state == records::RecordingState::Ready && !media_going(engine, recording.id)) {
        auto run = new_transcription_run(recording.id, settings.language,
                                         settings.transcription_timing, recording.used_sources,
                                         recording.duration_frames);
        if (auto inserted = store::insert_run(storage, run); !inserted) {
          pass_over(recording.id, std::move(inserted.error()));
          continue;
        }
        if (auto planned = ensure_run_plan(engine, run); !planned) {
          pass_over(recording.id, std::move(planned.error()));
          continue;
        }
      }
    }
    if (auto admitted = admit_automatic_summary(engine, recording.id); !admitted) {
      pass_over(recording.id, std::move(admitted.error()));
    }
  }

  const bool capture = service->capture_active();
  auto runs = store::pending_transcription_runs(storage);
  if (!runs) return fail_for({}, std::move(runs.error()));
  auto request_of = [](const records::TranscriptionRun& run) {
    return new_generation_request(run.id, run.recording_id, AIKind::transcription,
                                  inference::default_for(AIKind::transcription), run.created_at_ms,
                                  run.timing == records::TranscriptionTiming::Manual);
  };
  // 2. Requests of pending runs.
  for (const auto& run : *runs) {
    if (!capture && is_tracked(run.recording_id)) scheduler.submit(request_of(run));
  }
  const auto now_ms = ai::now();
  const inference::Providers providers{engine.providers(), engine.natives()};
  using Verdict = inference::QueuedJobReadiness::Verdict;
  auto may_run_beside_capture = [&](const records::SummaryJob& job) {
    return !capture || engine.providers().policy(job.inference).runs_during_recording;
  };
  // 3. Requests of pending summary jobs. A job already started made its request then; one
  // with a run handle is not read again. The one read of the queue serves step 5 too: each job
  // is read with what it waits for, a page at a time, so the pass never holds the library for
  // the whole queue.
  const auto submit_page = [&](std::span<const store::PendingSummary> page) {
    for (const auto& [stored, blocked] : page) {
      if (closing()) return false;
      const auto& job = stored.job;
      bool submit = is_tracked(job.recording_id) && may_run_beside_capture(job);
      if (submit) {
        submit =
            blocked && !*blocked &&
            inference::wait_condition_met(engine.providers(), job.inference.provider, job.state,
                                          job.retry_at_ms, job.error, now_ms) &&
            inference::queued_job_readiness(providers, job.inference, AIKind::summary).verdict ==
                Verdict::runs;
      }
      if (submit) {
        scheduler.submit(new_generation_request(job.id, job.recording_id, AIKind::summary,
                                                job.inference, job.created_at_ms, true));
      } else if (!service->run_handle(job.id)) {
        scheduler.finish(job.id);
      }
    }
    return true;
  };
  auto pending = store::pending_summaries(storage, service->run_handle_keys(), submit_page);
  if (!pending) return fail_for({}, std::move(pending.error()));
  if (closing()) return {};
  // 4. Start pending runs.
  for (const auto& run : *runs) {
    if (closing()) return {};
    if (capture) {
      if (!service->run_handle(run.id)) scheduler.finish(run.id);
      continue;
    }
    if (!is_tracked(run.recording_id) || service->run_handle(run.id)) continue;
    // The final pass reads the saved tracks: a recording not saved yet (one still being made, or
    // made without a source so far) keeps its run waiting, else the run would end with nothing
    // heard before the recording's audio exists.
    if (!is_saved(run.recording_id)) continue;
    // Its live jobs still work on it; the batch pass follows once they are done.
    if (service->live_transcription_active(run.recording_id)) continue;
    (void)service->start_transcription(run);
  }
  // 5. Start pending summary jobs. A job this pass moves to another state is announced with its
  // recording: the window read the job before the pass, and only its run's end would name the
  // recording again, so a job parked here would show as queued for as long as it waits.
  const auto announce_change = [&](const records::SummaryJob& before,
                                   const records::SummaryJob& after) {
    if (before.state == after.state && before.error == after.error) return;
    engine.events().publish(events::EventKind::kAnalysis, after.recording_id);
  };
  if (closing()) return {};
  for (auto& [stored, blocked] : *pending) {
    if (closing()) return {};
    auto* job = &stored.job;
    const std::string owner = job->recording_id;
    if (service->run_handle(job->id)) continue;
    if (!blocked) {
      pass_over(owner, std::move(blocked.error()));
      continue;
    }
    if (*blocked) {
      std::optional<store::SummaryChange> change;
      if (**blocked == AnalysisJobState::WaitingForProvider || **blocked == AnalysisJobState::AwaitingSetup) {
        change = store::wait_summary_dependency(**blocked);
      } else if (**blocked == AnalysisJobState::Cancelled || **blocked == AnalysisJobState::Failed) {
        change = store::fail_summary_dependency();
      }
      if (change) {
        auto updated = store::update_summary_job(storage, job->id, *change);
        if (!updated) {
          pass_over(owner, std::move(updated.error()));
          continue;
        }
        announce_change(*job, updated->job);
      }
      continue;
    }
    if (job->input) {
      if (const auto* output = std::get_if<records::InputBinding::JobOutput>(&job->input->value)) {
        auto artifact = planning::store::output_artifact(storage, output->job_id, output->contract);
        if (!artifact) {
          pass_over(owner, std::move(artifact.error()));
          continue;
        }
        if (!*artifact) continue;
        auto bound = store::update_summary_job(
            storage, job->id, store::bind_summary_transcript(**artifact, output->contract));
        if (!bound) {
          pass_over(owner, std::move(bound.error()));
          continue;
        }
        stored = std::move(*bound);
        job = &stored.job;
        if (!store::is_pending_summary(job->state)) continue;  // cancelled since the read
      }
    }
    // A job no setup can ever let run here fails now, also one that already waits for setup.
    if ((job->state == AnalysisJobState::Queued || job->state == AnalysisJobState::AwaitingSetup) &&
        is_tracked(owner)) {
      if (auto reason = inference::never_runs_reason(providers, job->inference, AIKind::summary)) {
        scheduler.finish(job->id);
        auto refused =
            store::update_summary_job(storage, job->id, refuse_unrunnable_summary(std::move(*reason)));
        if (!refused) {
          pass_over(owner, std::move(refused.error()));
        } else {
          announce_change(*job, refused->job);
        }
        continue;
      }
    }
    if (!inference::wait_condition_met(engine.providers(), job->inference.provider, job->state,
                                       job->retry_at_ms, job->error, now_ms) ||
        !is_tracked(owner)) {
      continue;
    }
    if (!may_run_beside_capture(*job)) {
      scheduler.finish(job->id);
      continue;
    }
    auto readiness = inference::queued_job_readiness(providers, job->inference, AIKind::summary);
    if (readiness.verdict != Verdict::runs) {
      scheduler.finish(job->id);
      // A provider that has not reported its models yet decides nothing: the job stays as it is
      // until a pass after the report.
      if (readiness.verdict == Verdict::undecided) continue;
      if (job->state != AnalysisJobState::AwaitingSetup || job->error != readiness.reason) {
        auto waiting = store::update_summary_job(storage, job->id,
                                                 store::await_summary_setup(readiness.reason));
        if (!waiting) {
          pass_over(owner, std::move(waiting.error()));
          continue;
        }
        announce_change(*job, waiting->job);
      }
      continue;
    }
    // Only what admission lets run now is started, and only as its row stands now: the page was
    // read before the rest of the queue was looked at, and a cancel since then withdrew the
    // request. A request that may not run stays queued for a later pass.
    if (scheduler.state_of(job->id) != scheduling::AdmissionState::kReady) continue;
    auto current = store::load_summary_job(storage, job->id);
    if (!current) {
      pass_over(owner, std::move(current.error()));
      continue;
    }
    if (!store::is_pending_summary(current->job.state)) continue;
    (void)start_summary(engine, *current);
  }
  if (passed_over) return std::unexpected(std::move(*passed_over));
  return {};
}

void run_dispatch_pass(engine::EngineState& engine) {
  auto* service = service_of(engine);
  if (service == nullptr || service->closed()) return;
  auto passed = dispatch_pass(engine);
  if (passed) {
    (void)planning::planning_of(engine)->dispatch_failure_changed(std::nullopt);
    return;
  }
  const auto& [owner, error] = passed.error();
  if (planning::planning_of(engine)->dispatch_failure_changed(owner + "\n" + error.text())) {
    engine.events().publish(events::EventKind::kAiProgress, owner);
  }
}

}  // namespace pellix::analysis
