#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analysis_ops.h"
#include "base/engine_error.h"
#include "core/domain/audio_chunk.h"
#include "events/event_bus.h"
#include "events/event_subscription.h"
#include "inference/foreign_manual_document_provider.h"
#include "inference/foreign_model_image_provider.h"
#include "inference/foreign_summarizer.h"
#include "inference/foreign_text_recognizer.h"
#include "inference/foreign_transcriber.h"
#include "inference/foreign_translator.h"
#include "inference/http_api_provider.h"
#include "inference/provider_operations.h"
#include "inference/provider_registry.h"
#include "jobs/job_registry.h"
#include "media/file_system.h"
#include "media/foreign_audio_codec.h"
#include "media/foreign_video_codec.h"
#include "media/media_registry.h"
#include "progress/progress_hub.h"
#include "records/activity_records.h"
#include "records/ai_records.h"
#include "records/app_environment.h"
#include "records/capture_records.h"
#include "records/manual_records.h"
#include "records/plan_records.h"
#include "records/recording_records.h"
#include "records/screen_result_records.h"
#include "records/screen_snapshot.h"
#include "records/translation_records.h"
#include "runtime/runtime.h"
#include "service/engine_state.h"
#include "storage/storage.h"

namespace pellix::engine {

inline constexpr std::string_view kInvalidEventCapacityText = "Invalid event capacity";
inline constexpr std::string_view kRecordingDiscardedText = analysis::kRecordingAudioDiscardedText;
using jobs::kNoJobBodyText;

struct EngineConfig {
  std::filesystem::path data_directory;
  records::AppEnvironment environment{};
  std::uint64_t event_capacity = events::kDefaultEventCapacity;
  // How long shutdown lets registered jobs and tracked tasks finish before it cancels them, and
  // how long it then waits for them to wind down before dropping them with the runtime.
  std::chrono::milliseconds shutdown_grace{10'000};
  // Where the HTTP model services are reached and which anchors their certificates chain to.
  inference::HttpServicesConfig services{};
};

// Builds the providers the registry holds, given the runtime's executor, the scheduler they
// report busy providers to and the runtime's blocking pool, which the shutdown joins before the
// executor goes (work of a pool of their own could still be finishing into it).
using ProviderFactory = std::function<std::vector<inference::ProviderEntry>(
    asio::any_io_executor, std::shared_ptr<scheduling::Scheduler>, asio::thread_pool&)>;

// Test and benchmark seam: replaces the job runner the registry calls, the providers the
// registry is built with (the four built-in ones unless given), and the file system the
// library's media go through (the real one, confined to the data directory, unless given).
struct EngineHooks {
  jobs::JobRegistry::Runner job_runner;
  ProviderFactory providers = {};
  std::shared_ptr<media::FileSystem> file_system = nullptr;
};

// The engine's one service object: the shared state, the runtime that runs its work, and the
// lock that serializes shutdowns.
class Engine {
 public:
  // Opens the library and starts the engine; blocks the caller until the engine runs or the open
  // has failed, in which case nothing of it survives but what was written to the library.
  static std::expected<Engine, EngineError> open(
      EngineConfig config, std::shared_ptr<media::ForeignAudioCodec> audio_codec,
      std::shared_ptr<ForeignTranscriber> transcriber = nullptr,
      std::shared_ptr<ForeignSummarizer> summarizer = nullptr, EngineHooks hooks = {});

  Engine(Engine&&) noexcept = default;
  Engine& operator=(Engine&&) noexcept = delete;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // An engine that opened and was not shut down is shut down first, so that nothing it started
  // (a recognition in the UI layer's hands, a provider's request, the runtime's threads) goes on
  // after it; an engine whose open failed, or one let go on its own worker, is dropped without
  // waiting, and what was running is recovered at the next open.
  ~Engine();

  // Stops every service in order, lets running work settle, stops the runtime and closes the
  // library. Never fails. Blocks the caller, which must not be an engine worker; a second call
  // waits for the first, a call after it returns at once.
  void shutdown();

  // Spawns `task` on the runtime and counts it until it ends; shutdown waits for the count.
  // False when the engine is shut down (the task is dropped).
  bool spawn_tracked(asio::awaitable<void> task);

  // Reads.
  std::vector<records::RecordingSnapshot> recordings();
  std::expected<records::RecordingSnapshot, EngineError> recording(std::string_view id);
  void cache_snapshot(const records::RecordingSnapshot& snapshot);
  std::expected<media::MediaLease, EngineError> acquire_media(std::string_view recording_id,
                                                              records::TrackKind kind);
  std::expected<media::MediaLeaseGuard, EngineError> lease_track(std::string_view recording_id,
                                                                 records::TrackKind kind);
  void release_media(std::string_view lease_id);
  events::EventSubscription subscribe();
  // The job-activity document, as JSON text.
  std::expected<std::string, EngineError> job_activity();
  // The library's rows left out of its lists since the engine opened, because what they store
  // cannot be read (bad bytes, a record of the wrong shape): each names its table and id. Every
  // other row is listed as usual.
  std::vector<storage::DamagedRow> damaged_rows();

  // Live recordings and their saves; the work is in recording/recording_ops.h, which says what
  // each call refuses. The waiting calls (finish_input, save_recording, retry_save,
  // recover_pending) block the caller, which must not be an engine worker; push_audio and
  // advance_clock may hold a caller that is faster than the encoder back for up to a second.
  // try_push_audio and try_advance_clock are push_audio and advance_clock that refuse at once
  // under back-pressure, for a caller on an event loop that sends the chunk or tick again later.
  // set_source refuses at once, with the same queue-full text and nothing changed, while the
  // recording's queue of commands has no room: the caller sends the same change again.
  std::expected<records::RecordingSnapshot, EngineError> create_recording(std::string title);
  std::expected<bool, EngineError> push_audio(domain::AudioChunk chunk);
  std::expected<bool, EngineError> try_push_audio(domain::AudioChunk chunk);
  std::expected<void, EngineError> set_source(std::string_view recording_id,
                                              records::SourceState state, std::uint64_t at_ns);
  std::expected<void, EngineError> advance_clock(std::string_view recording_id,
                                                 std::uint64_t elapsed_ns);
  std::expected<void, EngineError> try_advance_clock(std::string_view recording_id,
                                                     std::uint64_t elapsed_ns);
  std::expected<records::RecordingSnapshot, EngineError> finish_input(std::string_view recording_id,
                                                                      std::uint64_t end_ns);
  std::expected<void, EngineError> interrupt_recording(std::string_view recording_id,
                                                       std::string reason);
  std::expected<records::RecordingSnapshot, EngineError> save_recording(
      std::string_view recording_id);
  std::expected<records::RecordingSnapshot, EngineError> retry_save(std::string_view recording_id);
  std::expected<void, EngineError> recover_pending();
  std::expected<void, EngineError> delete_recording(std::string_view recording_id);

  // Screen captures. The calls that run a job wait for its outcome: call them from a thread
  // outside the runtime.
  std::expected<records::CaptureItem, EngineError> start_screen(records::ScreenStart request);
  std::expected<void, EngineError> checkpoint_screen(std::string_view item_id,
                                                     std::uint64_t duration_ns);
  std::expected<void, EngineError> store_screen_image(std::string_view item_id,
                                                      std::vector<std::uint8_t> png);
  std::expected<records::CaptureItem, EngineError> change_screen_target(
      std::string_view item_id, records::ScreenTarget target);
  std::expected<void, EngineError> update_screen_settings(std::string_view item_id,
                                                          records::ScreenSettings settings);
  // The analysis state of a screen item, as one consistent read.
  std::expected<records::ScreenSnapshot, EngineError> screen_snapshot(std::string_view item_id);
  std::expected<records::SaveBehavior, EngineError> save_behavior();
  std::expected<void, EngineError> set_save_behavior(records::SaveBehavior behavior);
  std::expected<media::MediaLease, EngineError> acquire_capture_media(std::string_view item_id,
                                                                      bool video);
  // A recording whose audio item belongs to the library, attached to a parent capture when one
  // is named.
  std::expected<records::RecordingSnapshot, EngineError> create_capture_recording(
      std::string title, std::optional<std::string> parent_id = std::nullopt);
  // Installs the video codec alone (the recognizer and translator stay as they are).
  std::expected<void, EngineError> install_visual_providers(
      std::shared_ptr<media::ForeignVideoCodec> video_codec);
  // Installs all three; refused while a capture runs, and then nothing changes.
  std::expected<void, EngineError> install_visual_providers(
      std::shared_ptr<ForeignTextRecognizer> recognizer,
      std::shared_ptr<ForeignTranslator> translator,
      std::shared_ptr<media::ForeignVideoCodec> video_codec);

  // AI work: the overview, the on-device capabilities, retry and cancel of screen-image jobs,
  // live screen inputs, the image provider and the selectable targets. Call them from outside
  // the engine's workers.
  std::expected<records::AIOverview, EngineError> ai_overview();
  std::expected<records::AIOverview, EngineError> ai_overview_of(std::string_view owner_id);
  std::expected<void, EngineError> set_ai_capabilities(
      std::vector<records::AICapability> capabilities);
  std::expected<records::AIJob, EngineError> retry_visual_job(std::string_view job_id);
  std::expected<void, EngineError> request_cancel_visual(std::string_view job_id);
  void close_current_screen_input(std::string_view owner_id);
  std::expected<void, EngineError> install_model_image_provider(
      std::shared_ptr<ForeignModelImageProvider> provider);
  std::expected<std::vector<records::InferenceTarget>, EngineError> inference_targets();

  // Screen captures: finish, save again, recover after a restart, discard, decide. Each waits
  // for the job that does the work: call them from outside the engine's workers. Closed once
  // the engine is shut down.
  std::expected<records::CaptureItem, EngineError> finish_screen(
      std::string_view item_id, std::uint64_t duration_ns,
      std::optional<std::string> error = std::nullopt);
  std::expected<records::CaptureItem, EngineError> retry_screen_save(std::string_view item_id);
  std::expected<void, EngineError> recover_captures();
  std::expected<void, EngineError> discard_capture(std::string_view item_id);
  std::expected<void, EngineError> resolve_retention(std::string_view item_id, bool save,
                                                     bool remember);
  // The decision for the item's media alone; the item stays. Does not wait for the removal.
  std::expected<void, EngineError> resolve_media_retention(std::string_view item_id, bool save,
                                                           bool remember);

  // Providers. Snapshots come back as JSON text; the waiting calls (sign-in, sign-out, refresh,
  // keys) block the caller, which must not be an engine worker.
  std::expected<std::string, EngineError> provider_snapshot(std::string_view provider_id);
  std::string provider_snapshots();
  // An agent's executable must pass check_agent_executable first (codex_path.h).
  std::expected<void, EngineError> configure_provider(std::string_view provider_id,
                                                      std::string_view executable);
  std::expected<void, EngineError> configure_codex(std::string_view executable);
  std::expected<void, EngineError> configure_api_key_credentials(
      inference::operations::ApiKeyProvider provider,
      std::shared_ptr<inference::ApiKeyCredentialStore> store);
  // A key to store, or none to remove the stored one.
  std::expected<void, EngineError> set_provider_api_key(
      inference::operations::ApiKeyProvider provider, std::optional<std::string> key);
  std::expected<std::string, EngineError> begin_provider_login(std::string_view provider_id);
  std::expected<void, EngineError> cancel_provider_login(std::string_view provider_id,
                                                         std::string_view login_id);
  std::expected<void, EngineError> logout_provider(std::string_view provider_id);
  std::expected<std::string, EngineError> refresh_provider(std::string_view provider_id);

  // Audio analysis of recordings: the snapshot, settings, transcript pages, summary templates,
  // and retry and cancellation of transcription runs and summary jobs.
  std::expected<analysis::AnalysisSnapshot, EngineError> analysis(std::string_view recording_id);
  std::expected<records::AnalysisSettings, EngineError> analysis_defaults();
  std::expected<void, EngineError> set_analysis_settings(
      std::optional<std::string_view> recording_id, records::AnalysisSettings settings);
  std::expected<analysis::TranscriptPage, EngineError> transcript_page(std::string_view run_id,
                                                                      std::uint64_t offset,
                                                                      std::uint64_t limit);
  std::expected<std::vector<records::SummaryTemplate>, EngineError> templates();
  std::expected<records::SummaryTemplate, EngineError> save_template(
      std::optional<std::string_view> id, std::string_view name, std::string_view body);
  // Every setting and screen capture that chose the template falls back to "general".
  std::expected<void, EngineError> delete_template(std::string_view id);
  std::expected<records::AIJob, EngineError> retry_ai_job(std::string_view job_id);
  std::expected<void, EngineError> request_cancel_ai_job(std::string_view job_id);
  // A recording's summary or transcription, planned through the planning service; with `retry`
  // the latest job that has not succeeded runs again.
  std::expected<records::SummaryJob, EngineError> summarize(
      std::string_view recording_id, std::optional<std::string_view> template_id, bool retry);
  std::expected<records::TranscriptionRun, EngineError> transcribe(std::string_view recording_id,
                                                                   bool retry);

  // Analysis plans: preview and submission of requests, plan snapshots, retry and cancellation
  // of one output, actions on executions, the conditions of a result, and the screen paths. The
  // calls that change plans take the AI admission lock and read the library: call them from
  // outside the engine's workers.
  std::expected<records::AnalysisPlanSnapshot, EngineError> preview_analysis(
      records::AnalysisRequest request);
  std::expected<records::AnalysisPlanSnapshot, EngineError> submit_analysis(
      records::AnalysisRequest request);
  std::expected<records::AnalysisPlanSnapshot, EngineError> analysis_plan_snapshot(
      std::string_view plan_id);
  std::expected<std::optional<records::AnalysisPlanSnapshot>, EngineError> latest_analysis_plan(
      std::string_view owner_id);
  std::expected<std::vector<records::AnalysisPlanSnapshot>, EngineError> analysis_plans(
      std::string_view owner_id);
  std::expected<records::AnalysisPlanSnapshot, EngineError> retry_plan_output(
      std::string_view plan_id, records::ArtifactContract contract);
  std::expected<void, EngineError> cancel_plan_output(std::string_view plan_id,
                                                      records::ArtifactContract contract);
  std::expected<std::vector<records::AnalysisExecutionSnapshot>, EngineError>
  execute_analysis_action(records::AnalysisActionRequest request);
  // The conditions as JSON text; none when the artifact cannot be traced to the owner's plans.
  std::expected<std::optional<std::string>, EngineError> analysis_conditions(
      std::string_view owner_id, std::string_view artifact_id);
  std::expected<std::optional<records::AnalysisPlanSnapshot>, EngineError> submit_screen_frame(
      records::ScreenFrame frame);
  std::expected<records::AnalysisPlanSnapshot, EngineError> analyze_current_screen(
      records::ScreenFrame frame, records::ScreenSettings settings);
  std::expected<records::AnalysisPlanSnapshot, EngineError> analyze_current_screen_with_context(
      records::ScreenFrame frame, records::ScreenSettings settings,
      records::TranslationContext context);
  std::expected<records::AIJob, EngineError> submit_visual_job(records::VisualJobRequest request);

  // Manual inputs, their files and the user's translation styles (manual/ and the stores): the
  // waiting calls block the caller, which must not be an engine worker.
  std::expected<records::ManualInput, EngineError> create_manual_input();
  std::expected<records::ManualInput, EngineError> update_manual_input(
      std::string_view input_id, records::ManualInputUpdate update);
  std::expected<std::vector<records::ManualInput>, EngineError> manual_inputs();
  std::expected<records::ManualSnapshot, EngineError> manual_snapshot(std::string_view input_id);
  std::expected<void, EngineError> delete_manual_input(std::string_view input_id);
  std::expected<records::ManualAttachment, EngineError> import_manual_file(
      std::string_view input_id, std::string name, records::ManualFileKind kind,
      std::string source_path);
  void cancel_manual_imports(std::string_view input_id);
  std::expected<void, EngineError> resolve_manual_retention(std::string_view input_id,
                                                            std::string_view attachment_id,
                                                            bool save, bool remember);
  std::expected<void, EngineError> install_manual_document_provider(
      std::shared_ptr<ForeignManualDocumentProvider> provider);
  std::expected<std::vector<records::TranslationStyle>, EngineError> translation_styles();
  std::expected<records::TranslationStyle, EngineError> save_translation_style(
      std::optional<std::string> style_id, std::string_view name, std::string_view body);
  std::expected<void, EngineError> delete_translation_style(std::string_view style_id);

  const std::shared_ptr<EngineState>& state() const { return state_; }
  // The runtime while the engine runs; null after shutdown.
  runtime::Runtime* runtime();

 private:
  struct RuntimeSlot {
    std::mutex mutex;
    std::unique_ptr<runtime::Runtime> runtime;  // guarded by mutex
  };
  Engine(std::shared_ptr<EngineState> state, std::unique_ptr<runtime::Runtime> runtime,
         std::chrono::milliseconds grace);
  void drop();

  std::shared_ptr<EngineState> state_;
  std::unique_ptr<RuntimeSlot> slot_;
  std::unique_ptr<std::mutex> lifecycle_;
  std::chrono::milliseconds grace_;
  bool opened_ = false;  // set once open has returned it running
};

// The engine's job runner: dispatches a started job's request to its body.
asio::awaitable<jobs::JobResult> job_runner(jobs::JobRequest request,
                                            std::weak_ptr<EngineState> engine,
                                            jobs::JobContext context);

}  // namespace pellix::engine
