#pragma once

// The UI layer's one road to the engine. It owns the engine object for the life of the process
// and offers each engine method as a typed operation in the bridge's records, every failure as
// an EngineFailure.
//
// Operations take turns on the client's own threads, never on the caller's: the GUI thread only
// receives futures (attach a continuation with a context object to get the result back on it).
// They take their turns in the order they were asked for, one at a time, except that the reads
// of the library said so below (recordings, capture_items, save_behavior, manual_inputs,
// ai_overview, job_activity, inference_targets), asked for one right after another, run beside
// each other: each still sees every operation asked for before it and none asked for after it,
// but may answer before a read of another thing asked for earlier. An asynchronous operation
// frees the client while it waits for the engine, so a long finish does not hold up a read.
// push_audio and try_push_audio alone run on the caller's thread: they lie on the audio pump's
// path and only check and queue a chunk.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QFuture>
#include <QThreadPool>
#include <nlohmann/json.hpp>

#include "bindings/engine_handle.h"
#include "bridge/ai_records.h"
#include "bridge/analysis_adapters.h"
#include "bridge/analysis_records.h"
#include "bridge/api_key_stores.h"
#include "bridge/app_environment.h"
#include "bridge/capture_records.h"
#include "bridge/codec_adapters.h"
#include "bridge/document_adapter.h"
#include "bridge/engine_events.h"
#include "bridge/engine_failure.h"
#include "bridge/engine_records.h"
#include "bridge/http_services.h"
#include "bridge/job_activity.h"
#include "bridge/joined_calls.h"
#include "bridge/manual_records.h"
#include "bridge/media_leases.h"
#include "bridge/ordered_turns.h"
#include "bridge/pipeline_records.h"
#include "bridge/progress_records.h"
#include "bridge/provider_records.h"
#include "bridge/recording_records.h"
#include "bridge/visual_adapters.h"

namespace pellix::bridge {

// The one read the job activity model makes; the engine client answers it, a test may stand in.
class JobActivityClient {
 public:
  virtual ~JobActivityClient() = default;
  virtual QFuture<EngineResult<JobActivitySnapshot>> job_activity() = 0;
};

// The on-device services the engine keeps from its opening to its shutdown; each may be absent,
// and the engine then takes that work to the configured providers or reports it unavailable.
struct EngineServices {
  std::shared_ptr<Transcriber> transcriber;
  std::shared_ptr<Summarizer> summarizer;
  // Where the HTTP model services are reached; none: their own addresses and the system's trust.
  std::optional<HttpServices> http_services;
};

class EngineClient : public JobActivityClient, public MediaLeaseProviding {
 public:
  // Passes the interface check, then opens the engine in `directory` with the application's
  // audio codec and on-device services. A failed interface check refuses with its text.
  static EngineResult<std::unique_ptr<EngineClient>> create(const std::filesystem::path& directory,
                                                            std::shared_ptr<AudioCodec> codec,
                                                            AppEnvironment environment,
                                                            EngineServices services = {});
  ~EngineClient() override;
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  // What the application hands over for the providers at start-up: the agents' executables and
  // the key stores of the two API-key providers, each optional.
  struct ProviderSetup {
    std::optional<std::filesystem::path> codex_executable;
    std::optional<std::filesystem::path> claude_code_executable;
    std::shared_ptr<ApiKeyCredentialStore> go_store;
    std::shared_ptr<ApiKeyCredentialStore> command_code_store;
  };
  // Right after create, before any other operation: points the agents at their executables (a
  // refusal leaves the agent unconfigured and is not an error: it is kept, see agent_refusals),
  // then registers the Command Code store and the OpenCode Go store, in that order. A
  // registration that fails ends the setup with its failure, and the client is not to be used.
  EngineResult<void> set_up_providers(const ProviderSetup& setup);

  // An agent executable the engine would not take at the setup, and the engine's reason.
  struct AgentRefusal {
    std::filesystem::path executable;
    EngineFailure failure;
    bool operator==(const AgentRefusal&) const = default;
  };
  // By provider id. Written only by set_up_providers, before the client is handed on.
  const std::map<std::string, AgentRefusal>& agent_refusals() const { return agent_refusals_; }
  // The executable each agent the engine took runs, by provider id, to name a file that then
  // cannot be run. Written only by set_up_providers.
  const std::map<std::string, std::filesystem::path>& agent_executables() const {
    return agent_executables_;
  }

  std::shared_ptr<EngineEventSubscription> subscribe();
  QFuture<void> shutdown();

  // Audio analysis: a recording's analysis state, transcript pages, settings (of a recording,
  // or with no id the defaults) and templates.
  QFuture<EngineResult<AnalysisSnapshot>> analysis(std::string recording_id);
  QFuture<EngineResult<TranscriptPage>> transcript_page(std::string run_id, std::uint64_t offset,
                                                        std::uint64_t limit);
  QFuture<EngineResult<AnalysisSettings>> analysis_defaults();
  QFuture<EngineResult<void>> set_analysis_settings(std::optional<std::string> recording_id,
                                                    AnalysisSettings settings);
  QFuture<EngineResult<std::vector<SummaryTemplate>>> templates();
  QFuture<EngineResult<SummaryTemplate>> save_template(std::optional<std::string> id,
                                                       std::string name, std::string body);
  QFuture<EngineResult<void>> delete_template(std::string id);
  // The recording's transcription or summary: with `retry` the latest one that has not
  // succeeded runs again; otherwise one still on its way is returned as it is and anything else
  // is replaced by a newly planned one (no template id: the recording's own template).
  QFuture<EngineResult<TranscriptionRun>> transcribe(std::string recording_id, bool retry);
  QFuture<EngineResult<SummaryJob>> summarize(std::string recording_id,
                                              std::optional<std::string> template_id, bool retry);
  // Stops the recording's summary (or transcription); resolves once the stopped work has ended.
  QFuture<EngineResult<void>> cancel_analysis(std::string recording_id, bool summary);

  // Recordings.
  QFuture<EngineResult<RecordingSnapshot>> create_recording(std::string title);
  QFuture<EngineResult<void>> set_source(std::string recording_id, SourceState source,
                                         std::uint64_t at_ns);
  // Under back-pressure push_audio waits up to a second for room before it refuses the chunk;
  // try_push_audio refuses it at once, for a caller on an event loop, which sends it again later.
  EngineResult<bool> push_audio(AudioChunk chunk);
  EngineResult<bool> try_push_audio(AudioChunk chunk);
  // The same for a clock tick: advance_clock holds the client's thread, and every call queued
  // behind it, for up to a second under back-pressure; try_advance_clock refuses the tick at once.
  QFuture<EngineResult<void>> advance_clock(std::string recording_id, std::uint64_t elapsed_ns);
  QFuture<EngineResult<void>> try_advance_clock(std::string recording_id, std::uint64_t elapsed_ns);
  QFuture<EngineResult<void>> interrupt_recording(std::string recording_id, std::string reason);
  QFuture<EngineResult<RecordingSnapshot>> finish_input(std::string recording_id,
                                                        std::uint64_t end_ns);
  QFuture<EngineResult<RecordingSnapshot>> recording(std::string id);
  QFuture<std::vector<RecordingSnapshot>> recordings();
  QFuture<EngineResult<RecordingSnapshot>> retry_save(std::string id);
  QFuture<EngineResult<void>> recover_pending();
  QFuture<EngineResult<MediaLease>> acquire_media(std::string id, TrackKind kind) override;
  QFuture<void> release_media(std::string lease_id) override;
  QFuture<EngineResult<void>> delete_recording(std::string id);

  // Screen captures and capture items.
  // Any may be absent; the engine then has none of that kind. There is no on-device translator
  // on this system: the application hands the engine none, through the two-provider form.
  QFuture<EngineResult<void>> install_visual_providers(std::shared_ptr<TextRecognizer> recognizer,
                                                       std::shared_ptr<Translator> translator,
                                                       std::shared_ptr<VideoCodec> video);
  QFuture<EngineResult<void>> install_visual_providers(std::shared_ptr<TextRecognizer> recognizer,
                                                       std::shared_ptr<VideoCodec> video) {
    return install_visual_providers(std::move(recognizer), nullptr, std::move(video));
  }
  QFuture<EngineResult<CaptureItem>> start_screen(ScreenStart request);
  QFuture<EngineResult<void>> checkpoint_screen(std::string id, std::uint64_t duration_ns);
  QFuture<EngineResult<CaptureItem>> finish_screen(std::string id, std::uint64_t duration_ns,
                                                   std::optional<std::string> error);
  QFuture<EngineResult<CaptureItem>> change_screen_target(std::string id, ScreenTarget target);
  // What the capture translates or summarizes from now on; the engine checks the selections
  // against its providers before it stores anything.
  QFuture<EngineResult<void>> update_screen_settings(std::string id, ScreenSettings settings);
  // Runs in a task of its own, not on the client's thread: a large image does not hold up the
  // client's other operations.
  QFuture<EngineResult<void>> store_screen_image(std::string id, std::vector<std::uint8_t> bytes);
  QFuture<EngineResult<RecordingSnapshot>> create_capture_recording(
      std::string title, std::optional<std::string> parent);
  QFuture<EngineResult<MediaLease>> acquire_capture_media(std::string id, bool video) override;
  QFuture<EngineResult<void>> discard_capture(std::string id);
  QFuture<EngineResult<void>> resolve_retention(std::string id, bool save, bool remember);
  // The decision for the capture's media alone; the capture stays in the library.
  QFuture<EngineResult<void>> resolve_media_retention(std::string id, bool save, bool remember);
  QFuture<EngineResult<CaptureItem>> retry_screen_save(std::string id);
  QFuture<EngineResult<void>> recover_captures();
  QFuture<EngineResult<SaveBehavior>> save_behavior();
  QFuture<EngineResult<void>> set_save_behavior(SaveBehavior behavior);
  // The library's captures, newest first, without those that belong to another capture. The
  // engine's text is read into items off the client's thread, so a call made after this one may
  // be answered first.
  QFuture<EngineResult<std::vector<CaptureItem>>> capture_items();
  // One page of the captures of `kinds` as a list shows them (see CaptureItemPage), newest first,
  // after the page whose `next` is `cursor`. A page size out of 1..1000 or a cursor the engine
  // never handed out fails as invalid input.
  QFuture<EngineResult<CaptureItemPage>> capture_item_page(std::vector<CaptureKind> kinds,
                                                           std::uint64_t limit,
                                                           std::optional<std::string> cursor);
  // The library's captures awaiting the keep-or-discard answer, newest first, without those that
  // belong to another capture: read without the rest of the library (no listing).
  QFuture<EngineResult<std::vector<CaptureItem>>> undecided_capture_items();
  // One capture as the library lists it; not_found once it is gone (discarded or purged).
  QFuture<EngineResult<CaptureItem>> capture_item(std::string id);
  // Never fails: an owner without a live screen input closes nothing.
  QFuture<void> close_current_screen_input(std::string owner);

  // AI work: the overview of the whole queue, and what this device can run, which the engine
  // schedules by.
  using Json = nlohmann::json;
  QFuture<EngineResult<records::AIOverview>> ai_overview();
  // The overview as a change of the owner leaves it: only that owner's jobs and their sources,
  // with everything else of the whole one.
  QFuture<EngineResult<records::AIOverview>> ai_overview_of(std::string owner_id);
  QFuture<EngineResult<void>> set_ai_capabilities(std::vector<records::AICapability> capabilities);
  QFuture<EngineResult<AIJob>> submit_visual_job(VisualJobRequest request);
  QFuture<EngineResult<AIJob>> retry_visual_job(std::string id);
  // A screen capture's analysis state: its item, documents, latest results and executions.
  QFuture<EngineResult<records::ScreenSnapshot>> screen_snapshot(std::string id);
  // Plans the analysis of the frame on screen with the settings just chosen; the plan replaces
  // the item's previous current-screen plan.
  QFuture<EngineResult<AnalysisPlanSnapshot>> analyze_current_screen(ScreenFrame frame,
                                                                     ScreenSettings settings,
                                                                     TranslationContext context);
  QFuture<EngineResult<void>> request_cancel_visual(std::string id);
  QFuture<EngineResult<void>> request_cancel_ai_job(std::string id);
  // The built-in styles and the user's; a save without an id makes a new style.
  QFuture<EngineResult<std::vector<TranslationStyle>>> translation_styles();
  QFuture<EngineResult<TranslationStyle>> save_translation_style(std::optional<std::string> id,
                                                                 std::string name,
                                                                 std::string body);
  QFuture<EngineResult<void>> delete_translation_style(std::string id);

  // Providers. Ids and keys pass as given, neither trimmed nor checked; the client keeps no key
  // and no login: the caller keeps the login's id to cancel it.
  QFuture<EngineResult<std::vector<InferenceTarget>>> inference_targets();
  QFuture<EngineResult<ProviderSnapshot>> provider_snapshot(std::string provider_id);
  QFuture<EngineResult<std::vector<ProviderSnapshot>>> provider_snapshots();
  QFuture<EngineResult<void>> configure_provider(std::string provider_id, std::string executable);
  QFuture<EngineResult<ProviderLogin>> begin_provider_login(std::string provider_id);
  QFuture<EngineResult<void>> cancel_provider_login(std::string provider_id, std::string id);
  QFuture<EngineResult<void>> logout_provider(std::string provider_id);
  // A refresh asked while one of the same provider runs joins it and gets its answer.
  QFuture<EngineResult<ProviderSnapshot>> refresh_provider(std::string provider_id);
  QFuture<EngineResult<void>> set_provider_api_key(ApiKeyProvider provider, std::string key);
  QFuture<EngineResult<void>> clear_provider_api_key(ApiKeyProvider provider);
  QFuture<EngineResult<void>> set_open_code_go_api_key(std::string key) {
    return set_provider_api_key(ApiKeyProvider::opencode_go, std::move(key));
  }

  // Manual inputs. The list comes most recently updated first; an update from another revision
  // than the stored one is refused ("manual_draft_conflict") and changes nothing.
  QFuture<EngineResult<ManualInput>> create_manual_input();
  QFuture<EngineResult<ManualInput>> update_manual_input(std::string id, ManualInputUpdate update);
  QFuture<EngineResult<std::vector<ManualInput>>> manual_inputs();
  QFuture<EngineResult<ManualSnapshot>> manual_snapshot(std::string id);
  QFuture<EngineResult<void>> delete_manual_input(std::string id);
  QFuture<EngineResult<ManualAttachment>> import_manual_file(std::string owner, std::string name,
                                                             ManualFileKind kind,
                                                             std::filesystem::path path);
  QFuture<void> cancel_manual_imports(std::string owner);
  QFuture<EngineResult<void>> resolve_manual_retention(std::string owner, std::string attachment,
                                                       bool save, bool remember);
  // The engine reads imported documents through `provider` from now on; while its manual work is
  // active it refuses ("Manual work is active") and keeps the provider it has.
  QFuture<EngineResult<void>> install_manual_document_provider(
      std::shared_ptr<ManualDocumentProvider> provider);
  // The engine keeps live frames and prepares model images through `provider` from now on.
  QFuture<EngineResult<void>> install_model_image_provider(
      std::shared_ptr<ModelImageProvider> provider);

  // The analysis pipeline. A reply that does not read fails although the engine has acted: a
  // submitted analysis, a retried output or job stays in effect.
  QFuture<EngineResult<std::vector<ModelRuntimeInfo>>> model_catalog();
  // The plan the engine would make, stored nowhere.
  QFuture<EngineResult<AnalysisPlanSnapshot>> preview_analysis(AnalysisRequest request);
  QFuture<EngineResult<AnalysisPlanSnapshot>> submit_analysis(AnalysisRequest request);
  // None when the capture's settings ask for nothing of the frame.
  QFuture<EngineResult<std::optional<AnalysisPlanSnapshot>>> submit_screen_frame(ScreenFrame frame);
  QFuture<EngineResult<AnalysisPlanSnapshot>> analysis_plan_snapshot(std::string id);
  QFuture<EngineResult<std::optional<AnalysisPlanSnapshot>>> latest_analysis_plan(
      std::string owner_id);
  // The owner's newest plans first, at most 100.
  QFuture<EngineResult<std::vector<AnalysisPlanSnapshot>>> analysis_plans(std::string owner_id);
  QFuture<EngineResult<AnalysisPlanSnapshot>> retry_plan_output(std::string plan_id,
                                                                ArtifactContract output);
  QFuture<EngineResult<void>> cancel_plan_output(std::string plan_id, ArtifactContract output);
  // The plan's executions after the action; a reference the engine no longer shows is refused
  // ("analysis_action_stale").
  QFuture<EngineResult<std::vector<AnalysisExecutionSnapshot>>> execute_analysis_action(
      AnalysisActionRequest request);
  // None when no job of the owner made the artifact.
  QFuture<EngineResult<std::optional<AnalysisConditions>>> analysis_conditions(
      std::string owner_id, std::string artifact_id);
  QFuture<EngineResult<AIJob>> retry_ai_job(std::string id);

  // AI progress: the previews of one owner's running attempts, the attempts' milestones, and
  // what the user saw (reports that never fail).
  QFuture<EngineResult<AIProgressSnapshot>> ai_progress(std::string owner_id);
  QFuture<EngineResult<std::vector<AILatency>>> ai_latency();
  QFuture<void> ai_preview_displayed(std::string owner_id, AIJobPreview preview);
  QFuture<void> ai_result_displayed(std::string owner_id, std::string job_id);

  // Job activity.
  QFuture<EngineResult<JobActivitySnapshot>> job_activity() override;

  // How often the library was read whole and row by row since the client was made: a change
  // of one owner should cost a row, not the library.
  struct LibraryReads {
    std::uint64_t listings = 0;  // recordings(), capture_items(), manual_inputs()
    std::uint64_t rows = 0;      // recording(id), capture_item(id), manual_snapshot(id)
    std::uint64_t overviews = 0;        // ai_overview()
    std::uint64_t owner_overviews = 0;  // ai_overview_of(owner)
  };
  LibraryReads library_reads() const {
    return {listings_.load(), rows_.load(), overviews_.load(), owner_overviews_.load()};
  }

  // Whether the engine was handed an on-device transcriber at its opening: the readiness check
  // reports speech only where the engine can really transcribe it.
  bool has_transcriber() const { return has_transcriber_; }

 private:
  // Takes its turns on the client's thread directly: its dropped results and its two-step retry.
  friend class AIClient;

  explicit EngineClient(std::unique_ptr<bindings::EngineHandle> engine);

  // Runs `work` as a turn of the client's alone; its result is the future's.
  template <class T, class Work>
  QFuture<T> on_client(Work work);
  // The same as a read of `what`, which changes nothing in the engine.
  template <class T, class Work>
  QFuture<T> reading(std::string_view what, Work work);
  // Starts an asynchronous engine call on the client's thread; `start(done)` hands the binding's
  // result to `done`, which `convert` turns into the future's result.
  template <class T, class Start, class Convert>
  QFuture<T> waiting(Start start, Convert convert);

  // Shared with the image stores, which run away from the client's thread.
  std::shared_ptr<bindings::EngineHandle> engine_;
  // Reads the long listings' texts into items off the client's threads; declared before
  // `isolation_`, whose tasks hand it work, so that it is gone only after them.
  std::unique_ptr<QThreadPool> decoding_;
  std::unique_ptr<OrderedTurns> isolation_;  // the client's operations take turns
  std::unique_ptr<QThreadPool> stores_;      // screenshot stores, each a task of its own
  std::atomic<std::uint64_t> listings_ = 0;
  std::atomic<std::uint64_t> rows_ = 0;
  std::atomic<std::uint64_t> overviews_ = 0;
  std::atomic<std::uint64_t> owner_overviews_ = 0;
  bool has_transcriber_ = false;
  std::map<std::string, AgentRefusal> agent_refusals_;
  std::map<std::string, std::filesystem::path> agent_executables_;
  JoinedCalls<EngineResult<ProviderSnapshot>> provider_refreshes_;
};

}  // namespace pellix::bridge
