#pragma once

// The root of the interface's state: it owns the feature models and, once the window's start-up
// runs, the engine client. It follows the engine's events, re-reading only the owner an event
// names; polls what changes without an event (levels, elapsed times, a pending login) every
// 100 ms while something of it runs, and sleeps otherwise; reloads the microphones when the sound
// server reports a device change; recovers unfinished recordings, and brings everything to rest
// before the application quits. Lives on the GUI thread.
//
// Its members are defined by concern: the construction and the feature models' hooks in
// app_model.cpp, then app_model_startup.cpp, app_model_refresh.cpp, app_model_events.cpp (the
// event, progress and poll loops), app_model_actions.cpp, app_model_sheets.cpp (settings, the
// analysis composer, commands) and app_model_quit.cpp.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QThreadPool>
#include <QTimer>

#include "models/observed_model.h"
#include <QPointer>
#include <QCoro/QCoroTask>

#include "app/settings_store.h"
#include "bridge/engine_client.h"
#include "capture/capture_device.h"
#include "models/ai_activity_model.h"
#include "models/analysis_composer_model.h"
#include "models/analysis_model.h"
#include "models/app_command.h"
#include "models/capture_library_model.h"
#include "models/capture_preview.h"
#include "models/job_activity_model.h"
#include "models/manual_input_model.h"
#include "models/playback_model.h"
#include "models/presentation_issue.h"
#include "models/recording_model.h"
#include "models/screen_capture_model.h"
#include "models/screen_capture_setup.h"
#include "models/text_display_preferences.h"
#include "models/ui_language_preferences.h"
#include "models/update_controller.h"
#include "models/waveform_model.h"
#include "models/workspace_model.h"

namespace pellix::app {

// Everything the root model reaches of the platform at start-up.
struct AppStartupDependencies {
  std::function<std::filesystem::path()> directory;
  std::function<bridge::EngineResult<std::unique_ptr<bridge::EngineClient>>(
      const std::filesystem::path&)>
      make_client;
  // Opens and lists the audio devices.
  std::shared_ptr<CaptureFactory> capture;
  // The AI readiness check run when the application becomes active; without one the analysis
  // model's own check runs.
  std::function<QCoro::Task<>(AnalysisModel&)> readiness = {};
  // Hands a provider's login page to the user's browser; whether it was handed over, and later
  // `not_opened` when no browser opened it.
  std::function<bool(const QUrl&, std::function<void()> not_opened)> open_login_url = {};
  // The screen capture side over the started engine; without one no screen source exists.
  std::function<QCoro::Task<ScreenCaptureSetup>(bridge::EngineClient*)> screen_capture = {};
  // Read once the engine client is made: issues its factory met that the providers' panels show
  // for as long as that engine runs (saved settings it opened without), by provider id.
  std::function<std::map<std::string, PresentationIssue>()> provider_notices = {};
};

// The library folder: PELLIX_DATA_DIR when set, else "Pellix Dev" in the XDG data folder.
std::filesystem::path data_directory();

// The recording section's list: the recordings, in the engine's order, that the library holds
// as audio captures of their own (not the sound of a screen capture).
std::vector<bridge::RecordingSnapshot> recordings_of_library(
    std::vector<bridge::RecordingSnapshot> recordings,
    const std::vector<bridge::CaptureItem>& items);
// The same, each recording's item met walking `items` or else looked up by its id in `find`
// (the item in `items`, or none): the library's own index, which the window's lookups build
// anyway, serves without a second one.
std::vector<bridge::RecordingSnapshot> recordings_of_library(
    std::vector<bridge::RecordingSnapshot> recordings,
    const std::vector<bridge::CaptureItem>& items,
    const std::function<const bridge::CaptureItem*(const std::string&)>& find);

// The draft the composer opens with: a recording's analysis starts from the analysis
// defaults, a screen capture's from the screen settings; translation choices always come from
// the screen settings, and recognition and transcription run on the device.
AnalysisDraft compose_analysis_draft(std::string id, std::string owner_id, std::string title,
                                     AIKind kind, bool is_recording,
                                     const bridge::AnalysisSettings& defaults,
                                     const bridge::ScreenSettings& settings);

// Whether the window shows the AI progress of `owner_id`: the summary tab of that recording, or
// the translation or summary tab of that screen capture.
bool progress_shown(const WorkspaceModel& workspace, const std::string& owner_id);

class AppModel : public ObservedModel {
  Q_OBJECT

 public:
  AppModel(SettingsStore defaults, AppStartupDependencies startup, QObject* parent = nullptr);
  ~AppModel() override;

  WorkspaceModel& workspace() { return *workspace_; }
  RecordingModel& recording() { return *recording_; }
  PlaybackModel& playback() { return *playback_; }
  WaveformModel& waveform() { return *waveform_; }
  TextDisplayPreferences& text_display() { return *text_display_; }
  ScreenCaptureModel& screen() { return *screen_; }
  CaptureLibraryModel& library() { return *library_; }
  ManualInputModel& manual() { return *manual_; }
  AnalysisModel& analysis() { return *analysis_; }
  AnalysisComposerModel& composer() { return *composer_; }
  AIActivityModel& activity() { return *activity_; }
  JobActivityModel& job_activity() { return *job_activity_; }
  // The interface language the user chose, in the application's settings suite; made on first use,
  // running in the launch language.
  UILanguagePreferences& language_preferences();
  // The application's settings suite, which the settings the engine reads as it opens live in.
  const SettingsStore& settings_suite() const { return defaults_; }

  const std::vector<MicrophoneDevice>& microphones() const { return microphones_; }
  // The last look for audio devices found no sound server to answer.
  bool sound_server_missing() const { return sound_server_missing_; }
  const std::optional<PresentationIssue>& error_message() const { return error_message_; }
  bool is_ready() const { return is_ready_; }
  bool is_initializing() const { return is_initializing_; }
  bool is_closing() const { return is_closing_; }
  // The start-up's recovery of interrupted captures (and the full refresh after a failed one)
  // still runs.
  bool recovering() const { return recovery_task_ && !recovery_task_->isReady(); }
  bridge::EngineClient* client() const { return client_.get(); }
  bool termination_requested() const { return termination_requested_; }
  const std::optional<SettingsSheetSnapshot>& presented_settings() const {
    return presented_settings_;
  }
  // A recording runs or starts, or a screen capture runs or picks its target.
  bool has_active_capture() const;

  // Builds the engine client and attaches it; a failure ends in error_message. Again after a
  // failure it runs the whole sequence anew.
  QCoro::Task<> start();
  // Begins building the engine client on a thread of the global pool: over a large library the
  // engine's opening is most of the wait for the first screen, and begun before the window is
  // built it runs beside the window's building and first paint, holding neither. start() takes
  // what it built, or builds it itself when nothing began it. Does nothing while one is begun.
  void begin_opening();
  // Reads everything the engine owns again: at start-up, when the event stream lost events, and
  // after the actions that change more than one owner.
  QCoro::Task<> refresh();
  // Reads only what one owner (a recording, a capture or a manual input) holds, then what the
  // window derives from the library as a full refresh does.
  QCoro::Task<> refresh_owner(std::string owner_id);
  // Reads what a change touching no owner of the library may change: the save behaviour, the
  // AI overview with the providers and capabilities, and the job activity.
  QCoro::Task<> refresh_ai();
  // Whether the poll runs its 100 ms passes: a capture runs or stops, or a login is pending.
  bool needs_polling() const;
  // The poll sleeps until something changes.
  bool poll_sleeping() const { return poll_idle_; }
  void reload_microphones();
  // Chooses the one recording whose waveform is shown: the selected one while the recording
  // section is shown, none while a capture runs or the application closes.
  void sync_waveforms();
  // Makes the sections follow the workspace's selection: the selected screen capture and the
  // selected recording's analysis are loaded, a detail page leaves a tab whose media is gone,
  // and the preview is loaded or cleared. Only the latest of overlapping syncs finishes.
  QCoro::Task<> sync_selection();
  // AI progress of an owner arrived: only an owner on screen is remembered, and one short task
  // refreshes what it shows, again only for progress that arrived meanwhile.
  void handle_progress(std::optional<std::string> owner_id);
  // That task runs; how many refreshes of shown progress it has made in all.
  bool progress_refreshing() const { return progress_running_; }
  std::uint64_t progress_refreshes() const { return progress_refreshes_; }
  // Shows the owner of a job from the job activity; whether it is now shown.
  QCoro::Task<bool> open_activity_entry(bridge::JobActivityEntry entry);

  // The settings sheet may open: no keep-or-discard question is up, no analysis is being
  // submitted, and the application is not closing or being asked to quit.
  bool can_present_settings() const;
  // Opens the settings sheet on a page; whether it was presented.
  bool open_settings(SettingsPage page, std::optional<CaptureSettingsKind> focus);
  // The application's scope, always active: it opens the settings.
  AppCommandScope application_command_scope();
  // The manual section's scope: a new input while the section is shown and nothing covers it.
  AppCommandScope manual_command_scope();

  // Opens the analysis composer on a new draft for a recording (`is_recording`) or a screen
  // capture, unless a question, a submission or closing is in the way.
  void present_analysis_composer(std::string owner_id, std::string title, AIKind kind,
                                 bool is_recording);
  QCoro::Task<> submit_analysis();
  // The window's sheet was dismissed: unless another sheet is up or a quit is being answered,
  // the library's questions resume.
  void handle_modal_dismissal();
  void settings_sheet_dismissed();
  // A quit request is being answered: the open settings sheet is remembered so a refused quit
  // can show it again.
  void begin_termination_request();
  // The quit was refused: the settings sheet open at the request comes back, or the library's
  // questions resume.
  void cancel_termination();
  // The toolbar's record button.
  QCoro::Task<> toggle_capture();
  // The detail page's retry of a recording that could not be saved.
  QCoro::Task<> retry_save(std::string id);
  // How busy the application is for an update; the job counts stay unknown (busy) until the
  // first job activity read.
  UpdateActivity update_activity() const;
  // A quit from the user while a recording runs asks first; the session's quit does not.
  bool quit_needs_confirmation() const { return is_ready_ && !is_closing_ && has_active_capture(); }
  // Plays a saved track from `at` seconds, unless a recording is busy, the application closes,
  // or the recording is not ready, has no saved track or its media is gone or being discarded.
  QCoro::Task<> play_recording(bridge::RecordingSnapshot recording, bridge::TrackKind track,
                               double at);
  // Plays a capture's video from its start, unless a recording is busy, the application closes,
  // or the capture has no video, its media is gone or it is being discarded.
  QCoro::Task<> play_capture(bridge::CaptureItem item);
  // The screen section's video and screenshot controls: start or stop a video; take a
  // screenshot, or cancel the one whose target is being picked. Everything is read again after.
  QCoro::Task<> toggle_screen_video();
  QCoro::Task<> toggle_screenshot();
  // Plays the selected recording's track of the segment's source from the segment's start.
  QCoro::Task<> play_segment(bridge::TranscriptSegment segment);
  // Whether the quit may go on: false while one is being prepared or when the manual editor
  // refuses; else stops what runs (a recording is saved), closes the event stream, shuts the
  // engine down and leaves the model closed and no longer ready.
  QCoro::Task<bool> prepare_for_termination();
  // The computer goes to sleep: the running recording is stopped and saved, then everything is
  // read again; whatever the model's state, each stop guards itself. `captures_stopped` runs
  // once the recording, the screen video and a pending screenshot have stopped, before the
  // refresh: the system may sleep from then on.
  QCoro::Task<> system_will_sleep(std::function<void()> captures_stopped = {});

  // The application became active: once ready and not closing, one AI readiness check runs at a
  // time, followed by a read of the AI overview.
  void application_did_become_active();
  bool readiness_checking() const { return readiness_running_; }
  // Ends a running readiness check's work after the check itself (a quit is being prepared).
  void cancel_readiness_check() { readiness_cancelled_ = true; }
  // The settings sheet went away: provider logins still pending are cancelled in the background.
  void cancel_pending_logins();
  // Waits for that cancellation, if one runs.
  QCoro::Task<> await_login_cancellation();

 signals:
  // The engine's opening that start() waits for has ended, made or failed; start() has taken
  // what it made by the time a queued receiver hears of it.
  void opening_ended();
  // start() has ended, the application started or not: is_initializing() is false.
  void initializing_ended();

 private:
  // The bodies of the hooks installed on the feature models.
  static QCoro::Task<> change_hook(QPointer<AppModel> self, std::optional<std::string> owner_id);
  static QCoro::Task<> before_start_hook(QPointer<AppModel> self, bool recording);
  // Selects capture `id` just made, a recording or a screen capture, once the library lists it.
  static QCoro::Task<> select_created(QPointer<AppModel> self, std::string id, bool recording);
  static QCoro::Task<> before_discard_hook(QPointer<AppModel> self, bridge::CaptureItem item);
  static QCoro::Task<> after_discard_hook(QPointer<AppModel> self, std::string id);
  QCoro::Task<> teardown(std::string description);
  void end_initializing();
  // The start's first pages of the sidebar's sections: the shown one first.
  static QCoro::Task<> read_first_pages(QPointer<AppModel> self);
  // Reads the owner again (see refresh_owner), or everything without one: after an action of the
  // window's own, none means it cannot tell what changed (a start that made nothing it knows of).
  QCoro::Task<> reload(std::optional<std::string> owner_id);
  // The AI side's part of a refresh; false when the model went away or a full refresh begun
  // after `generation` (when given) owns the result. A change of `owner_id` reads that owner's
  // AI jobs alone, and its job activity is asked for rather than awaited (see refresh_ai_side).
  QCoro::Task<bool> refresh_ai_side(std::optional<std::int64_t> generation,
                                    std::optional<std::string> owner_id = std::nullopt);
  // Wakes a poll that sleeps until something changes.
  void wake_poll();
  // The microphones are read again after a failure (no sound server), later each time.
  void retry_microphones();
  // Detaches every feature model from the engine client and lets the client go.
  void release_client();
  QCoro::Task<> stop_recording_side();
  static QCoro::Task<> event_loop(QPointer<AppModel> self,
                                  std::shared_ptr<bridge::EngineEventSubscription> events);
  static QCoro::Task<> poll_loop(QPointer<AppModel> self);
  static QCoro::Task<> recovery(QPointer<AppModel> self);
  static QCoro::Task<> progress_loop(QPointer<AppModel> self);
  static QCoro::Task<> readiness_check(QPointer<AppModel> self);
  // Moves the recognition language the user never chose to one this machine transcribes
  // (machine_defaults.h).
  void fit_analysis_defaults();
  static QCoro::Task<> cancel_logins(QPointer<AnalysisModel> analysis);

  SettingsStore defaults_;
  AppStartupDependencies startup_;
  WorkspaceModel* workspace_;
  RecordingModel* recording_;
  PlaybackModel* playback_;
  WaveformModel* waveform_;
  TextDisplayPreferences* text_display_;
  UILanguagePreferences* language_preferences_ = nullptr;
  CapturePreview* preview_;
  ScreenCaptureModel* screen_;
  CaptureLibraryModel* library_;
  ManualInputModel* manual_;
  AnalysisModel* analysis_;
  AnalysisComposerModel* composer_;
  AIActivityModel* activity_;
  JobActivityModel* job_activity_;
  std::unique_ptr<bridge::EngineClient> client_;
  std::shared_ptr<bridge::EngineEventSubscription> events_;
  std::vector<MicrophoneDevice> microphones_;
  bool sound_server_missing_ = false;
  std::optional<PresentationIssue> error_message_;
  bool is_ready_ = false;
  bool is_initializing_ = false;
  bool is_closing_ = false;
  bool did_start_ = false;
  // start() waits for the engine's opening.
  bool engine_opening_ = false;
  // The client begin_opening() is building, until start() takes it.
  std::optional<QFuture<bridge::EngineResult<std::unique_ptr<bridge::EngineClient>>>> opening_;
  // The open's own thread, which ends with it: the thread-local state the engine's libraries
  // keep for it (OpenSSL's among them) goes with it, and no idle pool thread waits on. Its
  // destruction waits for an open still running.
  QThreadPool opening_thread_;
  bool termination_requested_ = false;
  std::optional<SettingsSheetSnapshot> presented_settings_;
  std::optional<SettingsSheetSnapshot> terminating_settings_;
  // The loops end at their next look once this changes (termination, a new start).
  std::uint64_t loops_generation_ = 0;
  // Awaited by termination, so no loop is left suspended when the application ends.
  std::optional<QCoro::Task<>> event_task_;
  std::optional<QCoro::Task<>> poll_task_;
  QPointer<QTimer> poll_sleep_;  // the poll's running sleep
  bool poll_idle_ = false;       // that sleep lasts until something changes
  QTimer* microphone_retry_;
  std::chrono::milliseconds microphone_backoff_{0};
  std::optional<QCoro::Task<>> recovery_task_;
  // Owners whose progress arrived and is not refreshed yet, and the task refreshing them.
  std::set<std::string> progress_owners_;
  std::optional<QCoro::Task<>> progress_task_;
  bool progress_running_ = false;
  std::uint64_t progress_refreshes_ = 0;
  std::int64_t refresh_generation_ = 0;
  std::int64_t selection_generation_ = 0;
  // The AI readiness check and the cancellation of provider logins, one of each at a time.
  std::optional<QCoro::Task<>> readiness_task_;
  bool readiness_running_ = false;
  bool readiness_cancelled_ = false;
  std::optional<QCoro::Task<>> login_cancellation_;
};

}  // namespace pellix::app
