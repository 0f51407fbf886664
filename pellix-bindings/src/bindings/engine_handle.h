#pragma once

// The engine object and its event subscription as the UI side holds them: each owns one handle
// (one reference inside the engine), clones it for every call and frees it when destroyed.
// Synchronous methods return their result; asynchronous ones hand it to a callback exactly once,
// on an engine thread or the caller's (receivers only pass it on).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/binding_error.h"
#include "bindings/foreign_analysis.h"
#include "bindings/foreign_codecs.h"
#include "bindings/foreign_credentials.h"
#include "bindings/foreign_documents.h"
#include "bindings/foreign_model_image.h"
#include "bindings/foreign_visual.h"
#include "pellix/wire/records.h"

namespace pellix::bindings {

using wire::FfiAnalysisSettings;
using wire::FfiAnalysisSnapshot;
using wire::FfiApiKeyProvider;
using wire::FfiAppEnvironment;
using wire::FfiAudioChunk;
using wire::FfiAudioSource;
using wire::FfiEngineConfig;
using wire::FfiEngineEvent;
using wire::FfiMediaLease;
using wire::FfiRecordingSnapshot;
using wire::FfiRecordingState;
using wire::FfiSourceState;
using wire::FfiSummaryTemplate;
using wire::FfiTranscriptPage;
using wire::FfiTrackKind;

template <class T>
using ApiDone = std::move_only_function<void(ApiResult<T>)>;

class EngineSubscription {
 public:
  explicit EngineSubscription(std::uint64_t handle) : handle_(handle) {}
  ~EngineSubscription();
  EngineSubscription(const EngineSubscription&) = delete;
  EngineSubscription& operator=(const EngineSubscription&) = delete;

  // The next event, a "resync" event in place of lost ones, or none once the subscription ended.
  void next(std::move_only_function<void(std::optional<FfiEngineEvent>)> done);
  void close();

 private:
  std::uint64_t clone_handle() const;
  const std::uint64_t handle_;
};

class EngineHandle {
 public:
  // Opens the engine in the configured library with the UI side's audio codec and, when given,
  // its transcriber and summarizer, which the engine keeps until it is closed. Whatever the
  // outcome, the engine lets go of every object it was handed that it does not keep.
  static ApiResult<std::unique_ptr<EngineHandle>> create(
      const FfiEngineConfig& config, std::shared_ptr<ForeignAudioCodec> codec,
      std::shared_ptr<ForeignTranscriber> transcriber = nullptr,
      std::shared_ptr<ForeignSummarizer> summarizer = nullptr);
  explicit EngineHandle(std::uint64_t handle) : handle_(handle) {}
  ~EngineHandle();
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;

  // Lifecycle and events.
  void shutdown(ApiDone<void> done);
  std::unique_ptr<EngineSubscription> subscribe();

  // Audio analysis: the state of a recording, transcript pages, settings and templates.
  ApiResult<FfiAnalysisSnapshot> analysis(std::string_view recording_id);
  ApiResult<FfiTranscriptPage> transcript_page(std::string_view run_id, std::uint64_t offset,
                                               std::uint64_t limit);
  ApiResult<FfiAnalysisSettings> analysis_defaults();
  ApiResult<void> set_analysis_settings(std::optional<std::string> recording_id,
                                        const FfiAnalysisSettings& settings);
  ApiResult<std::vector<FfiSummaryTemplate>> templates();
  ApiResult<FfiSummaryTemplate> save_template(std::optional<std::string> id,
                                              std::string_view name, std::string_view body);
  ApiResult<void> delete_template(std::string_view id);
  // The recording's transcription or summary: with `retry` the latest one that has not
  // succeeded runs again; otherwise one still on its way is returned as it is and anything else
  // is replaced by a newly planned one. An empty template id takes the recording's own.
  ApiResult<wire::FfiTranscriptionRun> transcribe(std::string_view recording_id, bool retry);
  ApiResult<wire::FfiSummaryJob> summarize(std::string_view recording_id,
                                           std::string_view template_id, bool retry);
  // Stops the recording's summary (or transcription) and answers once the work it stopped has
  // ended.
  void cancel_analysis(std::string_view recording_id, bool summary, ApiDone<void> done);

  // Recordings.
  ApiResult<FfiMediaLease> acquire_media(std::string_view id, FfiTrackKind kind);
  ApiResult<void> advance_clock(std::string_view recording_id, std::uint64_t elapsed_ns);
  // advance_clock refused at once under back-pressure instead of after the engine's wait for room.
  ApiResult<void> try_advance_clock(std::string_view recording_id, std::uint64_t elapsed_ns);
  ApiResult<FfiRecordingSnapshot> create_recording(std::string_view title);
  void delete_recording(std::string_view id, ApiDone<void> done);
  void finish_input(std::string_view recording_id, std::uint64_t end_ns,
                    ApiDone<FfiRecordingSnapshot> done);
  ApiResult<void> interrupt_recording(std::string_view recording_id, std::string_view reason);
  ApiResult<bool> push_audio(const FfiAudioChunk& chunk);
  // push_audio refused at once under back-pressure instead of after the engine's wait for room.
  ApiResult<bool> try_push_audio(const FfiAudioChunk& chunk);
  ApiResult<FfiRecordingSnapshot> recording(std::string_view id);
  std::vector<FfiRecordingSnapshot> recordings();
  // The same list read straight into the caller's own records, which have a wire codec of the
  // snapshot's layout (read as the UI side reads): a listing of thousands needs no binding
  // records between the buffer and them.
  template <class Snapshot>
  std::vector<Snapshot> recordings_as() {
    std::vector<Snapshot> listed;
    read_recordings([&](const std::uint8_t* data, std::size_t size, wire::ReadError& error) {
      return wire::read_value_into(data, size, wire::Side::kUi, listed, &error);
    });
    return listed;
  }
  void recover_pending(ApiDone<void> done);
  void release_media(std::string_view lease_id);
  void retry_save(std::string_view id, ApiDone<FfiRecordingSnapshot> done);
  ApiResult<void> set_source(std::string_view recording_id, const FfiSourceState& source,
                             std::uint64_t at_ns);

  // AI progress and latency, as the progress hub's JSON documents.
  ApiResult<std::string> ai_latency();
  ApiResult<std::string> ai_progress(std::string_view owner_id);
  void ai_preview_displayed(std::string_view owner_id, std::string_view job_id,
                            std::string_view attempt_id);
  void ai_result_displayed(std::string_view owner_id, std::string_view job_id);

  // Screen captures and capture items; records travel as their JSON texts.
  ApiResult<FfiMediaLease> acquire_capture_media(std::string_view id, bool video);
  ApiResult<std::string> capture_item(std::string_view id);
  ApiResult<std::string> capture_items();
  // The same list in parts that read as lists of their own (the items of the parts, one after
  // the other, are capture_items()'s), each handed to `part` on the calling thread as soon as
  // the engine has written part_bytes of it, while it writes the rest: `part` must not call the
  // engine. Each comes with the most items the whole list can hold. After a failure the parts
  // handed so far stand for nothing.
  using ListPart = std::function<void(std::string part, std::uint64_t items_at_most)>;
  ApiResult<void> capture_items_in_parts(std::uint64_t part_bytes, const ListPart& part);
  ApiResult<std::string> capture_item_page(std::string_view request_json);
  ApiResult<std::string> undecided_capture_items();
  void close_current_screen_input(std::string_view owner);
  ApiResult<std::string> change_screen_target(std::string_view id, std::string_view target_json);
  void checkpoint_screen(std::string_view id, std::uint64_t duration_ns, ApiDone<void> done);
  ApiResult<FfiRecordingSnapshot> create_capture_recording(std::string_view title,
                                                           std::optional<std::string> parent);
  void discard_capture(std::string_view id, ApiDone<void> done);
  void finish_screen(std::string_view id, std::uint64_t duration_ns,
                     std::optional<std::string> error, ApiDone<std::string> done);
  // Each absent provider is installed as absent.
  ApiResult<void> install_visual_providers(std::shared_ptr<ForeignTextRecognizer> recognizer,
                                           std::shared_ptr<ForeignTranslator> translator,
                                           std::shared_ptr<ForeignVideoCodec> video);
  ApiResult<std::string> job_activity();
  void recover_captures(ApiDone<void> done);
  void resolve_retention(std::string_view id, bool save, bool remember, ApiDone<void> done);
  ApiResult<void> resolve_media_retention(std::string_view id, bool save, bool remember);
  void retry_screen_save(std::string_view id, ApiDone<std::string> done);
  ApiResult<std::string> save_behavior();
  ApiResult<void> set_save_behavior(std::string_view behavior_json);
  void start_screen(std::string_view request_json, ApiDone<std::string> done);
  ApiResult<void> store_screen_image(std::string_view id, const std::vector<std::uint8_t>& bytes);
  ApiResult<void> update_screen_settings(std::string_view id, std::string_view settings_json);
  ApiResult<std::string> screen_snapshot(std::string_view id);
  ApiResult<std::string> analyze_current_screen(std::string_view frame_json,
                                                std::string_view settings_json);
  ApiResult<std::string> analyze_current_screen_with_context(std::string_view frame_json,
                                                             std::string_view settings_json,
                                                             std::string_view context_json);

 // AI work and translation styles; records travel as their JSON texts.
  ApiResult<std::string> ai_overview();
  ApiResult<std::string> ai_overview_of(std::string_view owner_id);
  ApiResult<void> set_ai_capabilities(std::string_view capabilities_json);
  ApiResult<std::string> submit_visual_job(std::string_view request_json);
  ApiResult<std::string> retry_visual_job(std::string_view id);
  ApiResult<void> request_cancel_visual(std::string_view id);
  ApiResult<void> request_cancel_ai_job(std::string_view id);
  ApiResult<std::string> retry_ai_job(std::string_view id);
  ApiResult<std::string> translation_styles();
  ApiResult<std::string> save_translation_style(std::optional<std::string> id,
                                                std::string_view name, std::string_view body);
  ApiResult<void> delete_translation_style(std::string_view id);

  // Inference providers; snapshots, targets and logins travel as their JSON texts.
  ApiResult<std::string> inference_targets();
  ApiResult<std::string> provider_snapshot(std::string_view provider_id);
  ApiResult<std::string> provider_snapshots();
  ApiResult<void> configure_provider(std::string_view provider_id, std::string_view executable);
  ApiResult<void> configure_codex(std::string_view executable);
  void begin_provider_login(std::string_view provider_id, ApiDone<std::string> done);
  void cancel_provider_login(std::string_view provider_id, std::string_view id,
                             ApiDone<void> done);
  void logout_provider(std::string_view provider_id, ApiDone<void> done);
  void refresh_provider(std::string_view provider_id, ApiDone<std::string> done);
  void set_provider_api_key(FfiApiKeyProvider provider, std::string_view key, ApiDone<void> done);
  void set_go_api_key(std::string_view key, ApiDone<void> done);
  void clear_provider_api_key(FfiApiKeyProvider provider, ApiDone<void> done);
  // The provider's key is read, written and removed through `store` (not null) from now on; a
  // provider takes one store per engine and refuses a second ("provider_busy").
  ApiResult<void> configure_api_key_credentials(
      FfiApiKeyProvider provider, std::shared_ptr<ForeignApiKeyCredentialStore> store);
  ApiResult<void> configure_go_credentials(std::shared_ptr<ForeignGoCredentialStore> store);

  // Manual inputs; records travel as their JSON texts.
  ApiResult<std::string> create_manual_input();
  ApiResult<std::string> update_manual_input(std::string_view id, std::string_view update_json);
  ApiResult<std::string> manual_inputs();
  ApiResult<std::string> manual_snapshot(std::string_view id);
  void delete_manual_input(std::string_view id, ApiDone<void> done);
  void import_manual_file(std::string_view owner, std::string_view name,
                          std::string_view kind_json, std::string_view path,
                          ApiDone<std::string> done);
  void cancel_manual_imports(std::string_view owner);
  ApiResult<void> resolve_manual_retention(std::string_view owner, std::string_view attachment,
                                           bool save, bool remember);
  // The engine reads imported documents through `provider` (not null) from now on and lets go
  // of the one it had; while manual work is active it refuses with InvalidState and keeps it.
  ApiResult<void> install_manual_document_provider(
      std::shared_ptr<ForeignManualDocumentProvider> provider);

  // The analysis pipeline; requests and results travel as their JSON texts, a result the engine
  // has none of as the text null.
  ApiResult<std::string> submit_analysis(std::string_view request_json);
  ApiResult<std::string> preview_analysis(std::string_view request_json);
  ApiResult<std::string> submit_screen_frame(std::string_view frame_json);
  ApiResult<std::string> analysis_plan_snapshot(std::string_view id);
  ApiResult<std::string> latest_analysis_plan(std::string_view owner);
  ApiResult<std::string> analysis_plans(std::string_view owner);
  // `output_json` is one contract name as a JSON string, quotes included.
  ApiResult<std::string> retry_plan_output(std::string_view plan_id, std::string_view output_json);
  ApiResult<void> cancel_plan_output(std::string_view plan_id, std::string_view output_json);
  ApiResult<std::string> execute_analysis_action(std::string_view request_json);
  ApiResult<std::string> analysis_conditions(std::string_view owner, std::string_view artifact);
  ApiResult<std::string> model_catalog();

  // The engine keeps frames and prepares model images through `provider` (not null) from now on
  // and lets go of the one it had.
  ApiResult<void> install_model_image_provider(std::shared_ptr<ForeignModelImageProvider> provider);

 private:
  using ReadListing = std::function<bool(const std::uint8_t*, std::size_t, wire::ReadError&)>;
  // Hands the recordings' buffer to `read` and frees it; a buffer that does not read stops the
  // process, as the call declares no error.
  void read_recordings(const ReadListing& read);
  std::uint64_t clone_handle() const;
  const std::uint64_t handle_;
};

}  // namespace pellix::bindings
