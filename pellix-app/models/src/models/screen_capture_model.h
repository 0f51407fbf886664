#pragma once

// The screen section's model: the choices kept across runs (the microphone, the screenshot and
// video targets, the audio and the analysis settings new captures start with), the selected
// capture with its snapshot, the capture phases with their guards, and the capture preview.
// Late answers are made harmless by revision counters tested after every await. Captures run
// through the screen capture coordinator and the window's target picker; without a coordinator
// (no display server) a screenshot or video asked for reports that no source is available.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "app/settings_store.h"
#include "bridge/engine_client.h"
#include "bridge/pipeline_records.h"
#include "bridge/progress_records.h"
#include "bridge/screen_settings.h"
#include "models/ai_activity_model.h"
#include "models/analysis_actions.h"
#include "models/analysis_composer_model.h"
#include "models/capture_preview.h"
#include "models/machine_defaults.h"
#include "models/observed_model.h"
#include "models/presentation_issue.h"
#include "models/screen_target_selecting.h"
#include "platform/screen/screen_backend.h"
#include "platform/screen/screen_capture_coordinator.h"
#include "records/inference_records.h"
#include "records/screen_result_records.h"
#include "records/text_records.h"

namespace pellix::app {

enum class ScreenshotTargetMode : unsigned char { region, display };
enum class VideoTargetMode : unsigned char { region, window, application };
enum class ScreenCapturePhase : unsigned char { idle, selecting, acquiring };

// What the screen section shows of one capture: the item, its analysis executions, its AI
// progress and its latest results, as typed records.
struct ScreenSnapshot {
  ScreenSnapshot() = default;
  explicit ScreenSnapshot(bridge::CaptureItem shown,
                          std::optional<records::ScreenResult> translated = std::nullopt)
      : item(std::move(shown)), translation(std::move(translated)) {}

  bridge::CaptureItem item;
  std::vector<bridge::AnalysisExecutionSnapshot> executions;
  bridge::AIProgressSnapshot progress;
  std::optional<records::ScreenDocument> document;
  std::optional<records::ScreenResult> translation;
  std::optional<records::ScreenResult> current_summary;
  std::optional<records::ScreenResult> cumulative_summary;
  bool operator==(const ScreenSnapshot&) const = default;

  // The ids of the document, the translation and the two summaries, in this order, leaving out
  // absent ones.
  std::vector<std::string> artifact_ids() const;
};

// Reads the engine's screen snapshot into what the section shows: the one place that adapts it.
bridge::EngineResult<ScreenSnapshot> screen_snapshot_from(const records::ScreenSnapshot& read);

// The settings rule: the on-device translator takes no translation options, so settings that
// translate on the device carry the default options.
bridge::ScreenSettings apply_settings_rule(bridge::ScreenSettings settings);

class ScreenCaptureModel : public ObservedModel {
  Q_OBJECT

 public:
  // Restores the kept choices from `preferences` and writes back what is in use, so a missing
  // or unreadable choice is replaced by the one in use.
  ScreenCaptureModel(SettingsStore preferences, CapturePreview* preview,
                     QObject* parent = nullptr);

  // The engine side: ready once a client is attached; none detaches (a failed start-up).
  void attach(bridge::EngineClient* client);
  // The AI activity read again after a retry or cancel; none reads nothing.
  void set_activity(AIActivityModel* activity) { activity_ = activity; }
  // Retry and cancel of the selected capture's executions: their pending marks and failures.
  AnalysisActionModel& actions() { return *actions_; }
  const AnalysisActionModel& actions() const { return *actions_; }
  // The capture side: the coordinator of this session's display server (none: no source), and
  // the display system it captures from (shown in the settings).
  void set_coordinator(std::shared_ptr<platform::screen::ScreenCaptureCoordinating> coordinator);
  platform::screen::ScreenCaptureCoordinating* coordinator() const { return coordinator_.get(); }
  // The session's display server, which the picker lists; none: no display server. Whether it
  // captures single windows is read again whenever the display system says its offer changed.
  void set_backend(std::shared_ptr<platform::screen::ScreenBackend> backend);
  const std::shared_ptr<platform::screen::ScreenBackend>& backend() const { return backend_; }
  const std::optional<platform::screen::BackendKind>& capture_system() const {
    return capture_system_;
  }
  // Whether the display system can capture single windows: a desktop portal that shares monitors
  // only cannot, and its video targets then offer no window.
  bool captures_windows() const { return captures_windows_; }
  void set_captures_windows(bool captures) { assign(captures_windows_, captures); }
  // Asks the backend again, off this thread.
  void read_window_offer();
  // The window's picker; must outlive the model's use of it or be replaced by none first.
  void set_picker(ScreenTargetSelecting* picker) { picker_ = picker; }
  ScreenTargetSelecting* picker() const { return picker_; }
  bool shows_cursor() const { return shows_cursor_; }
  void set_shows_cursor(bool shows) { assign(shows_cursor_, shows); }

  ScreenshotTargetMode screenshot_target() const { return screenshot_target_; }
  VideoTargetMode video_target() const { return video_target_; }
  bridge::ScreenAudio screen_audio() const { return screen_audio_; }
  const bridge::ScreenSettings& settings() const { return settings_; }
  const std::string& microphone_uid() const { return microphone_uid_; }
  bool loading_preferences() const { return loading_preferences_; }

  void set_screenshot_target(ScreenshotTargetMode target);
  void set_video_target(VideoTargetMode target);
  void set_screen_audio(bridge::ScreenAudio audio);
  // The user's choice (or the stored one): kept from now on, and saved.
  void set_settings(bridge::ScreenSettings settings);
  // Whether the settings are the user's (chosen now or stored before), not the defaults.
  bool settings_chosen() const { return settings_chosen_; }
  void set_microphone_uid(std::string uid);
  // Writes the four kept choices; nothing while the restore runs.
  void save_preferences();

  const std::optional<std::string>& selected_screen_id() const { return selected_screen_id_; }
  const std::optional<ScreenSnapshot>& snapshot() const { return snapshot_; }
  // The conditions each shown result was made under, by artifact id; only the shown snapshot's.
  const std::map<std::string, bridge::AnalysisConditions>& conditions() const {
    return conditions_;
  }
  // The conditions of one artifact, when known.
  const bridge::AnalysisConditions* conditions_of(const std::string& artifact_id) const;
  bridge::SummaryScope displayed_summary_scope() const { return displayed_summary_scope_; }
  void set_displayed_summary_scope(bridge::SummaryScope scope) {
    assign(displayed_summary_scope_, scope);
  }
  const TranslationContext& current_translation_context() const {
    return current_translation_context_;
  }
  // The context of the next analysis of the current screen: kept in memory, never saved.
  void set_current_translation_context(TranslationContext context) {
    assign(current_translation_context_, std::move(context));
  }
  const std::optional<std::string>& active_screen_id() const { return active_screen_id_; }
  double elapsed() const { return elapsed_; }
  ScreenCapturePhase video_phase() const { return video_phase_; }
  ScreenCapturePhase screenshot_phase() const { return screenshot_phase_; }
  bool is_cancelling_screenshot() const { return is_cancelling_screenshot_; }
  // A capture is being stopped; the current screen is being captured for analysis.
  bool is_stopping() const { return is_stopping_; }
  bool is_acquiring_current_screen() const { return is_acquiring_current_screen_; }
  void set_stopping(bool stopping) { assign(is_stopping_, stopping); }
  void set_acquiring_current_screen(bool acquiring) {
    assign(is_acquiring_current_screen_, acquiring);
  }
  bool is_ready() const { return is_ready_; }
  // Not observed: the section shuts down (termination, a failed start-up).
  bool closing() const { return closing_; }
  // The selected capture's failure, and those of the last screenshot and video requests.
  const std::optional<PresentationIssue>& error() const { return error_; }
  const std::optional<PresentationIssue>& screenshot_error() const { return screenshot_error_; }
  const std::optional<PresentationIssue>& video_error() const { return video_error_; }
  // The last screenshot or video request failed because the user declined the desktop's sharing
  // dialog (the portal's, on Wayland); cleared when the next request of the kind starts, or a
  // capture of either kind succeeds.
  bool screenshot_needs_permission() const { return screenshot_needs_permission_; }
  bool video_needs_permission() const { return video_needs_permission_; }
  const std::optional<PresentationIssue>& current_analysis_error() const {
    return current_analysis_error_;
  }
  CapturePreview& preview() { return *preview_; }

  // Ready, not closing, no request of either kind under way, nothing being stopped.
  bool can_capture() const;
  // A video runs and analysis of its current screen may start.
  bool can_analyze_current_screen() const;

  // Installed by the root model: awaited before a capture starts, after a capture changed (with
  // its id), and with the id of a capture just made (which it selects).
  std::function<QCoro::Task<>()> before_start;
  std::function<QCoro::Task<>(std::string)> did_change;
  std::function<QCoro::Task<>(std::string)> did_create;

  // Copies the running capture's status into the model: the active capture, its time and its
  // failures. A capture that started or ended reloads the selection and tells the shell.
  QCoro::Task<> refresh_status();
  // The screenshot and video commands: the target is picked, then captured. Without a capture
  // source they report so in the kind's error, once their guards have passed.
  QCoro::Task<> take_screenshot();
  QCoro::Task<> start_video();
  // Analyzes what the running video shows now with a copy of the settings (the on-device
  // translator gets no context); the summary scope shown follows them. A success clears the
  // context sent unless it was edited meanwhile, and reads the capture again while it is still
  // the active and selected one. A failure is the current analysis error, unless the analyzed
  // video is no longer the active one, is being stopped, or the model closes.
  QCoro::Task<> analyze_current_screen();
  // Makes a running video request stale (closing its picker) and stops the running video;
  // returns once the request has ended and the status is read again.
  QCoro::Task<> stop();
  // Makes a running screenshot request stale and returns once it has ended.
  QCoro::Task<> cancel_screenshot();
  // Closes the section: every request turns stale and no new one starts until reactivated;
  // the preview is emptied.
  QCoro::Task<> stop_for_shutdown();
  QCoro::Task<> reactivate();

  // Selects a capture: a different one drops the old snapshot, context and errors, shows the
  // current summary scope, clears the preview and loads the new capture's snapshot.
  QCoro::Task<> select_screen(std::optional<std::string> id);
  // Reads the selected capture's snapshot, then the conditions of its results (those already
  // known to show their source text are kept); a later read, another selection or an older
  // progress revision drops the answer.
  QCoro::Task<> load_snapshot();
  // The selected capture's AI work progressed: its progress is read, and the whole snapshot
  // again when a job shown as running has left it. Failures are dropped.
  QCoro::Task<> refresh_snapshot();
  // A capture was discarded: its preview goes, and it is no longer selected.
  QCoro::Task<> forget_capture(std::string id);

  // The selected capture's latest execution making that contract; none when the snapshot shown
  // belongs to another capture.
  std::optional<bridge::AnalysisExecutionSnapshot> latest_execution(
      bridge::ArtifactContract contract) const;
  // Whether the recognized text may be shown: the document's conditions say so, or else the
  // capture's own settings (not the ones new captures get).
  bool source_text_visible() const;
  // Retries or cancels an execution of the selected capture (any other's is ignored) through the
  // action model, which marks it pending and keeps its failure; then the snapshot and the AI
  // activity are read again.
  QCoro::Task<> perform(bridge::AnalysisAction action, bridge::AnalysisActionReference reference);
  // Reports to the engine that the user saw a result or a live preview of the selected capture.
  void mark_result_displayed(const std::string& job_id);
  void mark_preview_displayed(const bridge::AIJobPreview& preview);

 signals:
  // A screenshot or video request ended (its phase is idle again).
  void request_ended();

 private:
  void set_issue(std::optional<PresentationIssue>& field, std::optional<PresentationIssue> issue);
  // A capture that succeeded ends what the earlier requests of both kinds said: their failures
  // (the coordinator's kept one too) and their declined dialogs.
  void end_issues();
  void finish_screenshot_request();
  void finish_video_request();
  // Runs the pre-start hook and the picker for one request: none when the request went stale, the
  // model went away, or the picker was cancelled (nothing shown) or failed (shown in `error` under
  // the Screen table's `failure_key`).
  QCoro::Task<std::optional<platform::screen::TargetPointer>> pick_target(
      ScreenTargetRequest request, std::function<bool()> stale,
      std::optional<PresentationIssue>& error, const char* failure_key);
  QCoro::Task<> wait_for_request(const ScreenCapturePhase& phase);
  // After captures or an analysis changed the library: the selected capture's snapshot is read
  // again (when `reload`), then the root model hears of each capture changed. The caller checks
  // that the model still lives.
  QCoro::Task<> reload_and_announce(bool reload, std::vector<std::string> changed);
  bool screenshot_stale(std::int64_t revision) const {
    return revision != screenshot_revision_ || closing_;
  }
  bool video_stale(std::int64_t revision) const { return revision != video_revision_ || closing_; }

  SettingsStore preferences_;
  CapturePreview* preview_;
  AnalysisActionModel* actions_;
  AIActivityModel* activity_ = nullptr;
  bridge::EngineClient* client_ = nullptr;
  std::shared_ptr<platform::screen::ScreenCaptureCoordinating> coordinator_;
  std::shared_ptr<platform::screen::ScreenBackend> backend_;
  std::optional<platform::screen::BackendKind> capture_system_;
  bool captures_windows_ = true;
  // The backend's word that its window offer changed; each read of the offer is numbered, and
  // only the latest one's answer counts.
  std::unique_ptr<QObject> window_offer_watch_;
  std::uint64_t window_offer_reads_ = 0;
  ScreenTargetSelecting* picker_ = nullptr;
  bool shows_cursor_ = false;
  // The token of the request of each kind under way; invalidated by cancel, stop and shutdown.
  std::shared_ptr<platform::screen::ScreenRequestControl> screenshot_request_;
  std::shared_ptr<platform::screen::ScreenRequestControl> video_request_;
  ScreenshotTargetMode screenshot_target_ = ScreenshotTargetMode::region;
  VideoTargetMode video_target_ = VideoTargetMode::region;
  bridge::ScreenAudio screen_audio_ = bridge::ScreenAudio::none;
  // Until the user chooses, the defaults, unsaved: no automatic work (machine_defaults.h).
  bridge::ScreenSettings settings_ = unchosen_screen_settings();
  bool settings_chosen_ = false;
  TranslationContext current_translation_context_;
  std::string microphone_uid_;
  bool loading_preferences_ = true;
  std::optional<std::string> selected_screen_id_;
  std::optional<ScreenSnapshot> snapshot_;
  std::map<std::string, bridge::AnalysisConditions> conditions_;
  bridge::SummaryScope displayed_summary_scope_ = bridge::SummaryScope::current;
  std::optional<std::string> active_screen_id_;
  double elapsed_ = 0;
  ScreenCapturePhase video_phase_ = ScreenCapturePhase::idle;
  ScreenCapturePhase screenshot_phase_ = ScreenCapturePhase::idle;
  bool is_cancelling_screenshot_ = false;
  bool is_stopping_ = false;
  bool is_acquiring_current_screen_ = false;
  bool is_ready_ = false;
  bool closing_ = false;
  bool screenshot_needs_permission_ = false;
  bool video_needs_permission_ = false;
  // Issues notify on every assignment, equal or not.
  std::optional<PresentationIssue> error_;
  std::optional<PresentationIssue> screenshot_error_;
  std::optional<PresentationIssue> video_error_;
  std::optional<PresentationIssue> current_analysis_error_;
  // The coordinator's kept failures when a capture last succeeded: over, not shown again.
  std::optional<std::string> ended_capture_error_;
  std::optional<std::string> ended_analysis_error_;
  // Raised when a request of the kind starts, is cancelled or stopped, and at shutdown.
  std::int64_t screenshot_revision_ = 0;
  std::int64_t video_revision_ = 0;
  // Raised for every snapshot read and every reset of the selection.
  std::uint64_t refresh_revision_ = 0;
};

}  // namespace pellix::app
