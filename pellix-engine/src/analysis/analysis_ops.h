#pragma once

// The analysis operations of the binding surface that act on one recording's analysis and on its
// transcription runs and summary jobs: the snapshot, the settings, retry and cancellation, and
// the gate a summary step passes before it runs.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "analysis/planning_calls.h"
#include "base/engine_error.h"
#include "records/activity_records.h"
#include "records/ai_records.h"
#include "records/plan_records.h"
#include "runtime/cancellation_token.h"
#include "service/engine_state.h"
#include "storage/analysis_store.h"

namespace pellix::analysis {

inline constexpr std::string_view kLanguageLockedWhileRecordingText =
    "録音中は言語と文字起こしモードを変更できません";
inline constexpr std::string_view kSummaryAfterRecordingText = "録音終了後に要約を再開します";
inline constexpr std::string_view kAudioInputDiscardedText = "Audio input was discarded";
inline constexpr std::string_view kSnapshotChangedText = "analysis_snapshot_changed";
inline constexpr std::string_view kMissingSummaryOutputText = "Missing summary output";
inline constexpr std::string_view kMissingTranscriptionOutputText = "Missing transcription output";
inline constexpr std::string_view kRecordingAudioDiscardedText = "Recording audio was discarded";
inline constexpr int kSnapshotAttempts = 8;

struct AnalysisSnapshot {
  // Of the recording's analysis plans; none while no planning service is installed.
  std::vector<records::AnalysisExecutionSnapshot> executions;
  records::AIProgressSnapshot progress;
  store::StoredAnalysis stored;
};

// The recording's stored analysis and its progress, read again until nothing moved meanwhile.
std::expected<AnalysisSnapshot, engine::EngineError> snapshot(engine::EngineState& engine,
                                                              std::string_view recording_id);
std::expected<records::AnalysisSettings, engine::EngineError> defaults(engine::EngineState& engine);
// While a recording records, its language and transcription timing stay.
std::expected<void, engine::EngineError> set_settings(engine::EngineState& engine,
                                                      std::optional<std::string_view> recording_id,
                                                      records::AnalysisSettings settings);
// Re-queues a transcription run or summary job that failed, waits or was stopped, under the AI
// admission lock and then the analysis admission lock; a full AI queue refuses it. Any other
// state returns the job unchanged. Call it without the AI admission lock.
std::expected<records::AIJob, engine::EngineError> retry_job(engine::EngineState& engine,
                                                             std::string_view job_id);
// Cancels a transcription run or summary job under the AI admission lock: at once when nothing
// of it runs, else through Cancelling until its running requests have ended. A settled job stays
// as it is. Call it without the AI admission lock.
std::expected<void, engine::EngineError> request_cancel(
    const std::shared_ptr<engine::EngineState>& engine, std::string_view job_id);
// The same for a caller that already holds the AI admission lock.
std::expected<void, engine::EngineError> cancel_job(
    const std::shared_ptr<engine::EngineState>& engine, std::string_view job_id);
// The request that analyses a recording's audio into one output ("transcript" or "summary"), with
// the recording's settings: its language, its summary template unless one is given, and its
// summary selection; a summary also asks for the transcript when the settings include the
// source text.
std::expected<records::AnalysisRequest, engine::EngineError> recording_request(
    engine::EngineState& engine, std::string_view recording_id, records::ArtifactContract output,
    std::optional<std::string_view> template_id = std::nullopt);
// The recording's summary: with `retry`, its latest job that has not succeeded runs again;
// otherwise a job that is still on its way is returned as it is, and anything else is replaced
// by a newly planned summary.
std::expected<records::SummaryJob, engine::EngineError> summarize(
    engine::EngineState& engine, std::string_view recording_id,
    std::optional<std::string_view> template_id, bool retry);
// The same for the recording's transcription; refused once the recording's audio is being
// discarded.
std::expected<records::TranscriptionRun, engine::EngineError> transcribe(
    engine::EngineState& engine, std::string_view recording_id, bool retry);
// Before each step of a summary: a cancelled job stops; while a capture runs, only a provider
// allowed to work beside it goes on.
std::expected<void, engine::EngineError> summary_step_gate(engine::EngineState& engine,
                                                           const runtime::CancellationToken& token,
                                                           std::string_view provider_id);

}  // namespace pellix::analysis
