#pragma once

// The library's side of audio analysis: transcription runs (bodies of the `transcription_runs`
// view over `analysis_jobs`), their final segments (`transcript_segments`), the transcripts they
// publish (`transcripts`), summary jobs (`summary_jobs`), published summaries (`summaries`),
// analysis settings (`ai_settings`) and user summary templates (`summary_templates`).
//
// Every operation holds the connection for its whole run, so a read-modify-write is atomic
// against every other store. A change of a job's state touches the owner in the work signal
// after the connection is released; nothing else here touches it. A write for a recording that
// is missing or soft-deleted is refused (NotFound with the recording id), so no late result of
// a deleted recording lands.
//
// One file a section below: analysis_runs.cpp, analysis_transcripts.cpp, analysis_summaries.cpp,
// analysis_recovery.cpp, and analysis_store.cpp for the settings and the per-recording state;
// the body reads and writes they share are in analysis_bodies.h.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "core/analysis/transcript_page.h"
#include "core/analysis/recognition_event.h"
#include "records/summary_records.h"
#include "records/transcription_records.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::analysis::store {

using storage::StoreResult;

inline constexpr std::string_view kInvalidTranscriptionResultText = "Invalid transcription result";
inline constexpr std::size_t kMaxSegmentTextBytes = 128000;
inline constexpr std::uint64_t kMaxPageLimit = 500;
inline constexpr std::string_view kRecordingDidNotFinishRunText =
    "Recording did not finish; source media is being discarded";
inline constexpr std::string_view kRecordingDidNotFinishSummaryText =
    "Recording did not finish; completed results were preserved";
inline constexpr std::string_view kDependencyFailedText = "dependency_failed";
inline constexpr std::string_view kDependencyWaitingText = "dependency_waiting";
// The provider recorded for transcripts of the on-device recognizer.
inline constexpr std::string_view kSpeechProviderId = "apple.speech";
inline constexpr std::string_view kOnDeviceSummaryProviderId = "apple.foundation-models";
inline constexpr std::string_view kDefaultsSettingsKey = "defaults";

// Whether a job in this state is settled: cancellation and recovery leave it alone.
bool is_settled(records::AnalysisJobState state);

// ---- Transcription runs ----

// One edit of a stored run; each states its own guard and leaves the run untouched when the
// guard refuses. Built by the functions below.
using RunChange = std::function<void(records::TranscriptionRun&)>;

RunChange retry_run();
RunChange start_source(records::AudioSource source, std::string request_id);
// `outcome`: the source's recognition result; `cancelled`: whether its job was cancelled.
RunChange finish_source(records::AudioSource source, std::string request_id,
                        std::expected<void, engine::EngineError> outcome, bool cancelled,
                        records::AnalysisJobState state);
RunChange begin_run(std::uint64_t expected_frames, std::vector<records::AudioSource> sources);
RunChange fail_run(records::AnalysisJobState state, const engine::EngineError& error);
RunChange record_source_state(records::AudioSource source, records::AnalysisJobState state,
                              std::optional<std::string> error);
RunChange record_source_progress(records::AudioSource source, std::string request_id,
                                 std::uint64_t frames);
RunChange set_run_state(records::AnalysisJobState state);
RunChange fail_unfinished_run();
RunChange mark_source_running(std::size_t position);
RunChange settle_cancelling_run();
RunChange settle_cancelling_run_sources();
RunChange request_run_cancel();

StoreResult<void> insert_run(storage::Storage& storage, const records::TranscriptionRun& run);
StoreResult<records::TranscriptionRun> load_transcription_run(storage::Storage& storage,
                                                              std::string_view run_id);
// The run as it stands after the change; written only when its text changed.
StoreResult<records::TranscriptionRun> update_transcription_run(storage::Storage& storage,
                                                                std::string_view run_id,
                                                                const RunChange& change);
// Runs of live recordings that wait to be (re)started: Queued, WaitingForRecording, CatchingUp
// or Interrupted, oldest first. A run whose body cannot be read is left out and reported.
StoreResult<std::vector<records::TranscriptionRun>> pending_transcription_runs(
    storage::Storage& storage);
StoreResult<bool> is_first_transcription_run(storage::Storage& storage,
                                             std::string_view recording_id,
                                             std::string_view run_id);

// ---- Segments and transcripts ----

// Offers one recognized event of a source's request: false when the event is stale (the run is
// gone, stopping or stopped, or the request is no longer the source's running one). A final
// event is stored (a re-delivered one replaces its row); a draft is accepted but never stored.
StoreResult<bool> save_segment(storage::Storage& storage, std::string_view run_id,
                               std::string_view request_id, records::AudioSource source,
                               const RecognitionEvent& event);
StoreResult<void> clear_segments(storage::Storage& storage, std::string_view run_id,
                                 records::AudioSource source);
// The run's non-blank segments from `offset`, at most 500 (a limit of 0 gives 1); `drafts` is
// left empty here.
StoreResult<TranscriptPage> transcript_page(storage::Storage& storage, std::string_view run_id,
                                            std::uint64_t offset, std::uint64_t limit);
// Publishes a finished run: the transcript, the run Succeeded and its transcript output, all or
// nothing. None when the run cannot be published (recording gone, run stopping, stopped or
// already Succeeded, a source incomplete).
StoreResult<std::optional<records::TranscriptVersion>> publish_transcript(
    storage::Storage& storage, std::string_view run_id);
StoreResult<records::TranscriptVersion> load_transcript(storage::Storage& storage,
                                                        std::string_view transcript_id);
// The stored transcript a summary job reads. None while the job waits for the transcription
// that makes it: until then its `transcript_id` names that transcription's job.
std::optional<std::string> bound_transcript_id(const records::SummaryJob& job);

// ---- Summary jobs and summaries ----

using SummaryChange = std::function<void(records::SummaryJob&)>;

SummaryChange set_summary_state(records::AnalysisJobState state);
// A summary job not started yet, which the dispatch pass looks at.
bool is_pending_summary(records::AnalysisJobState state);
// The dispatch pass's decisions over a pending job. Each changes only a job still pending when
// it is written: a cancel, a retry or a run that came after the pass read the job stays.
SummaryChange fail_summary_dependency();
SummaryChange wait_summary_dependency(records::AnalysisJobState state);
SummaryChange bind_summary_transcript(std::string transcript_id,
                                      records::ArtifactContract contract);
SummaryChange await_summary_setup(std::string reason);
SummaryChange start_summary_job();
SummaryChange fail_summary_job(records::AnalysisJobState state, const engine::EngineError& error);
SummaryChange retry_summary_job();
SummaryChange fail_unfinished_summary();
SummaryChange set_summary_input(records::InputBinding input, std::string source_id,
                                std::vector<records::ArtifactRef> artifacts);
SummaryChange settle_cancelling_summary();
SummaryChange request_summary_cancel();

StoreResult<records::StoredSummary> load_summary_job(storage::Storage& storage,
                                                     std::string_view job_id);
StoreResult<records::StoredSummary> update_summary_job(storage::Storage& storage,
                                                       std::string_view job_id,
                                                       const SummaryChange& change);
// Summary jobs of live recordings that wait to be (re)started, oldest first; a job whose body
// cannot be read is left out and reported. A job whose id `skip` holds is left out unread.
StoreResult<std::vector<records::StoredSummary>> pending_summary_jobs(
    storage::Storage& storage, const std::set<std::string, std::less<>>& skip = {});
// Adds a running job's usage; the AI error "AI cancelled" when the job no longer runs.
StoreResult<void> record_summary_progress(storage::Storage& storage, std::string_view job_id,
                                          std::string_view runtime_version,
                                          const records::GenerationUsage& usage);
// Publishes the summary of a running job: the result, the job output and the job Succeeded,
// in one transaction. False when the job no longer runs or its recording is gone.
StoreResult<bool> complete_summary(storage::Storage& storage, std::string_view job_id,
                                   std::string_view markdown);

// ---- Settings ----

// A recording's own settings, or the stored defaults without a recording; the built-in
// defaults when there is no row.
StoreResult<records::AnalysisSettings> analysis_settings(
    storage::Storage& storage, std::optional<std::string_view> recording_id);
// Refuses a template that does not exist.
StoreResult<void> set_analysis_settings(storage::Storage& storage,
                                        std::optional<std::string_view> recording_id,
                                        const records::AnalysisSettings& settings);

// The recordings not deleted that have settings of their own, newest first.
StoreResult<std::vector<std::string>> recordings_with_own_settings(storage::Storage& storage);

// ---- Per-recording state ----

struct StoredAnalysis {
  std::string recording_id;
  records::AnalysisSettings settings;
  std::optional<records::TranscriptionRun> transcription;
  std::optional<records::TranscriptVersion> transcript;
  std::optional<records::SummaryJob> summary_job;
  std::optional<records::SummaryResult> summary;
  // The newest summary was made from another transcript than the newest one.
  bool summary_stale = false;

  bool operator==(const StoredAnalysis&) const = default;
};

StoreResult<StoredAnalysis> load_analysis(storage::Storage& storage,
                                          std::string_view recording_id);

// The state of every recording not deleted, newest recording first, read in one transaction
// with a statement per table whatever the library's size: what a pass over the whole library
// reads to find the few recordings it must act on. A recording with a row that cannot be read
// is left out and the row reported as damaged, so one torn row never hides the others.
// With `only_with_jobs`, only the recordings that have a transcription run or a summary job.
StoreResult<std::vector<StoredAnalysis>> load_analyses(storage::Storage& storage,
                                                       bool only_with_jobs = false);

// The newest transcription run and the newest summary job of every recording not deleted that
// belong to no plan, newest recording first, found through the indexes without reading the other
// jobs: what the open gives a plan. A row whose body cannot be read is left out and reported.
struct UnplannedJobs {
  std::vector<records::TranscriptionRun> runs;
  std::vector<records::StoredSummary> summaries;
};
StoreResult<UnplannedJobs> unplanned_latest_jobs(storage::Storage& storage);

// ---- Recovery ----

// Settles every run and summary job left unsettled by a stop: superseded or cancelling ones
// become Cancelled, the others Interrupted (their open sources with fresh request ids, so late
// events of the old requests are refused), queued ones included; a summary job waiting for its
// provider or for setup keeps waiting. A summary of a remote provider that ran may have been
// answered already and becomes Failed "provider_outcome_unknown"; one interrupted before it
// ever ran keeps what it was stopped in and stays Interrupted, however many passes follow, to
// be resumed. A row whose body cannot be read is left as it is and reported among the damaged
// rows rather than failing the pass: one torn row must not keep the library shut, and the
// others settle all the same. Runs at open and again at shutdown.
StoreResult<void> recover_interrupted(storage::Storage& storage);

// A summary job that a stop interrupted before it ever ran: nothing of it reached a provider.
bool interrupted_unsent(const records::StoredSummary& stored);

}  // namespace pellix::analysis::store
