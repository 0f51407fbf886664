#include "analysis/analysis_ops.h"

#include <utility>
#include <vector>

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

bool retryable(State state) {
  return state == State::WaitingForProvider || state == State::AwaitingSetup ||
         state == State::Cancelled || state == State::Interrupted || state == State::Failed;
}

// Waits for the stopped requests of a cancelled job, then settles it as Cancelled.
asio::awaitable<void> settle_cancellation(std::shared_ptr<engine::EngineState> engine,
                                          std::string job_id, std::string owner_id, bool summary,
                                          std::vector<std::shared_ptr<RunHandle>> handles) {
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
  engine->tasks().done();
}

}  // namespace

std::expected<AnalysisSnapshot, EngineError> snapshot(engine::EngineState& engine,
                                                      std::string_view recording_id) {
  auto& storage = *engine.storage();
  for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
    auto before = planning::store::owner_job_states(storage, recording_id);
    if (!before) return std::unexpected(std::move(before.error()));
    const auto revision = engine.progress()->revision();
    auto stored = store::load_analysis(storage, recording_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto progress = engine.progress()->snapshot(recording_id);
    auto after = planning::store::owner_job_states(storage, recording_id);
    if (!after) return std::unexpected(std::move(after.error()));
    if (*after != *before || engine.progress()->revision() != revision) continue;
    if (stored->summary) {
      std::erase_if(progress.previews, [&](const auto& preview) {
        return preview.job_id == stored->summary->job_id;
      });
    }
    return AnalysisSnapshot{std::move(progress), std::move(*stored)};
  }
  return std::unexpected(EngineError::InvalidState{std::string(kSnapshotChangedText)});
}

std::expected<records::AnalysisSettings, EngineError> defaults(engine::EngineState& engine) {
  return store::analysis_settings(*engine.storage(), std::nullopt);
}

std::expected<void, EngineError> set_settings(engine::EngineState& engine,
                                              std::optional<std::string_view> recording_id,
                                              records::AnalysisSettings settings) {
  settings.summary_inference =
      inference::for_operation(settings.summary_inference, records::AIKind::summary);
  auto& storage = *engine.storage();
  if (recording_id) {
    auto recording = engine.with_table(
        [&](engine::EngineTable& table) -> std::optional<records::RecordingSnapshot> {
          const auto found = table.snapshots.find(std::string(*recording_id));
          if (found == table.snapshots.end()) return std::nullopt;
          return found->second;
        });
    if (!recording) return std::unexpected(EngineError::NotFound{std::string(*recording_id)});
    auto current = store::analysis_settings(storage, recording_id);
    if (!current) return std::unexpected(std::move(current.error()));
    if (recording->state == records::RecordingState::Recording &&
        (current->language != settings.language ||
         current->transcription_timing != settings.transcription_timing)) {
      return std::unexpected(
          EngineError::InvalidState{std::string(kLanguageLockedWhileRecordingText)});
    }
  }
  auto current = store::analysis_settings(storage, recording_id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (auto valid = inference::validate(settings.summary_inference); !valid) {
    return std::unexpected(EngineError::Analysis{std::move(valid.error())});
  }
  const auto& before = current->summary_inference;
  const auto& after = settings.summary_inference;
  const bool same_choice = before.provider == after.provider && before.model == after.model &&
                           before.effort == after.effort;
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
  if (engine.is_closed()) return std::unexpected(EngineError::Closed{});
  auto& storage = *engine.storage();
  auto job = planning::store::load_job(storage, job_id);
  if (!job) return job;
  if (!retryable(job->state)) return job;
  if (job->kind == records::AIKind::summary) {
    auto stored = store::load_summary_job(storage, job_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (stored->job.transcript_id) {
      if (auto transcript = store::load_transcript(storage, *stored->job.transcript_id);
          !transcript) {
        return std::unexpected(std::move(transcript.error()));
      }
    }
    auto reset = store::update_summary_job(storage, job_id, store::retry_summary_job());
    if (!reset) return std::unexpected(std::move(reset.error()));
  } else {
    if (auto item = capture::store::item(storage, job->owner_id)) {
      if (item->media_retention == records::MediaRetentionState::removing ||
          item->media_retention == records::MediaRetentionState::discarded) {
        return std::unexpected(EngineError::InvalidState{std::string(kAudioInputDiscardedText)});
      }
    }
    auto reset = store::update_transcription_run(storage, job_id, store::retry_run());
    if (!reset) return std::unexpected(std::move(reset.error()));
  }
  engine.progress()->start_job(job->owner_id, std::string(job_id));
  jobs::WorkSignal(engine.analysis.work_signal).touch(job->owner_id);
  engine.events().publish(events::EventKind::kAnalysis, job->owner_id);
  return planning::store::load_job(storage, job_id);
}

std::expected<void, EngineError> request_cancel(const std::shared_ptr<engine::EngineState>& state,
                                                std::string_view job_id) {
  auto& engine = *state;
  auto& storage = *engine.storage();
  auto job = planning::store::load_job(storage, job_id);
  if (!job) return std::unexpected(std::move(job.error()));
  if (store::is_settled(job->state)) return {};
  const bool summary = job->kind == records::AIKind::summary;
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
  for (const auto& handle : handles) signal_run_state(*handle, kRunStopped);
  if (!handles.empty()) {
    engine.tasks().add();
    runtime::spawn_detached(
        engine.executor(),
        settle_cancellation(state, std::string(job_id), job->owner_id, summary,
                            std::move(handles)));
  }
  engine.events().publish(events::EventKind::kAnalysis, job->owner_id);
  return {};
}

std::expected<void, EngineError> summary_step_gate(engine::EngineState& engine,
                                                   const runtime::CancellationToken& token,
                                                   std::string_view provider_id) {
  if (token.is_cancelled()) {
    return std::unexpected(EngineError::Analysis{core::AnalysisError::cancelled()});
  }
  auto* service = service_of(engine);
  if (service == nullptr || !service->capture_active()) return {};
  records::InferenceSelection selection;
  selection.provider = std::string(provider_id);
  if (engine.providers().policy(selection).runs_during_recording) return {};
  return std::unexpected(EngineError::InvalidState{std::string(kSummaryAfterRecordingText)});
}

}  // namespace pellix::analysis
