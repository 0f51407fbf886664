#pragma once

// The root of the interface's state: it owns the feature models and, once the window's start-up
// runs, the engine client. It follows the engine's events, polls what changes without an event
// (levels, microphones) every 100 ms, recovers unfinished recordings, and brings everything to
// rest before the application quits. Lives on the GUI thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>

#include "models/observed_model.h"
#include <QPointer>
#include <QCoro/QCoroTask>

#include "app/settings_store.h"
#include "bridge/engine_client.h"
#include "capture/capture_device.h"
#include "models/playback_model.h"
#include "models/presentation_issue.h"
#include "models/recording_model.h"
#include "models/text_display_preferences.h"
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
};

// The library folder: PELLIX_DATA_DIR when set, else "Pellix Dev" in the XDG data folder.
std::filesystem::path data_directory();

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

  const std::vector<MicrophoneDevice>& microphones() const { return microphones_; }
  const std::optional<PresentationIssue>& error_message() const { return error_message_; }
  bool is_ready() const { return is_ready_; }
  bool is_initializing() const { return is_initializing_; }
  bool is_closing() const { return is_closing_; }
  bridge::EngineClient* client() const { return client_.get(); }
  bool has_active_capture() const {
    return recording_->recording_id().has_value() || recording_->is_starting();
  }

  // Builds the engine client and attaches it; a failure ends in error_message. Again after a
  // failure it runs the whole sequence anew.
  QCoro::Task<> start();
  QCoro::Task<> refresh();
  void reload_microphones();
  // Chooses the one recording whose waveform is shown: the selected one while the recording
  // section is shown, none while a capture runs or the application closes.
  void sync_waveforms();
  // The toolbar's record button.
  QCoro::Task<> toggle_capture();
  // The detail page's retry of a recording that could not be saved.
  QCoro::Task<> retry_save(std::string id);
  // A quit from the user while a recording runs asks first; the session's quit does not.
  // How busy the application is for an update; the job counts stay unknown (busy) until the
  // job activity is followed.
  UpdateActivity update_activity() const {
    return {is_ready_, is_closing_, recording_->is_busy(), false, std::nullopt, std::nullopt};
  }
  bool quit_needs_confirmation() const { return is_ready_ && !is_closing_ && has_active_capture(); }
  QCoro::Task<> play_recording(bridge::RecordingSnapshot recording, bridge::TrackKind track,
                               double at);
  // Stops what runs (a recording is saved), closes the event stream and shuts the engine down.
  QCoro::Task<bool> prepare_for_termination();
  // The computer goes to sleep: the running recording is stopped and saved.
  QCoro::Task<> system_will_sleep();


 private:
  QCoro::Task<> teardown(std::string description);
  QCoro::Task<> stop_recording_side();
  static QCoro::Task<> event_loop(QPointer<AppModel> self,
                                  std::shared_ptr<bridge::EngineEventSubscription> events);
  static QCoro::Task<> poll_loop(QPointer<AppModel> self);
  static QCoro::Task<> recovery(QPointer<AppModel> self);

  SettingsStore defaults_;
  AppStartupDependencies startup_;
  WorkspaceModel* workspace_;
  RecordingModel* recording_;
  PlaybackModel* playback_;
  WaveformModel* waveform_;
  TextDisplayPreferences* text_display_;
  std::unique_ptr<bridge::EngineClient> client_;
  std::shared_ptr<bridge::EngineEventSubscription> events_;
  std::vector<MicrophoneDevice> microphones_;
  std::optional<PresentationIssue> error_message_;
  bool is_ready_ = false;
  bool is_initializing_ = false;
  bool is_closing_ = false;
  bool did_start_ = false;
  // The loops end at their next look once this changes (termination, a new start).
  std::uint64_t loops_generation_ = 0;
  // Awaited by termination, so no loop is left suspended when the application ends.
  std::optional<QCoro::Task<>> event_task_;
  std::optional<QCoro::Task<>> poll_task_;
  std::optional<QCoro::Task<>> recovery_task_;
  std::int64_t refresh_generation_ = 0;
};

}  // namespace pellix::app
