#pragma once

// The screen section's state as the shell reaches it: the choices kept across runs (the
// microphone, the screenshot and video targets, the audio and the analysis settings new
// captures start with), the selected capture with its snapshot, the running capture's phases
// and the capture preview. Capturing itself joins with the screen section.

#include <functional>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "app/settings_store.h"
#include "bridge/engine_client.h"
#include "bridge/screen_settings.h"
#include "models/capture_preview.h"
#include "models/observed_model.h"

namespace pellix::app {

enum class ScreenshotTargetMode : unsigned char { region, display };
enum class VideoTargetMode : unsigned char { region, window, application };
enum class ScreenCapturePhase : unsigned char { idle, selecting, acquiring };

// What the screen section shows of one capture.
struct ScreenSnapshot {
  bridge::CaptureItem item;
  // The capture's translation, when it has one.
  std::optional<nlohmann::json> translation;
  bool operator==(const ScreenSnapshot&) const = default;
};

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

  void attach(bridge::EngineClient* client) { client_ = client; }

  ScreenshotTargetMode screenshot_target() const { return screenshot_target_; }
  VideoTargetMode video_target() const { return video_target_; }
  bridge::ScreenAudio screen_audio() const { return screen_audio_; }
  const bridge::ScreenSettings& settings() const { return settings_; }
  const std::string& microphone_uid() const { return microphone_uid_; }
  bool loading_preferences() const { return loading_preferences_; }

  void set_screenshot_target(ScreenshotTargetMode target);
  void set_video_target(VideoTargetMode target);
  void set_screen_audio(bridge::ScreenAudio audio);
  void set_settings(bridge::ScreenSettings settings);
  void set_microphone_uid(std::string uid);
  // Writes the four kept choices; nothing while the restore runs.
  void save_preferences();

  const std::optional<std::string>& selected_screen_id() const { return selected_screen_id_; }
  const std::optional<ScreenSnapshot>& snapshot() const { return snapshot_; }
  bridge::SummaryScope displayed_summary_scope() const { return displayed_summary_scope_; }
  void set_displayed_summary_scope(bridge::SummaryScope scope) {
    assign(displayed_summary_scope_, scope);
  }
  const std::optional<std::string>& active_screen_id() const { return active_screen_id_; }
  ScreenCapturePhase video_phase() const { return video_phase_; }
  ScreenCapturePhase screenshot_phase() const { return screenshot_phase_; }
  // A capture is being stopped; the current screen is being captured for analysis. The screen
  // section's stop and current-screen capture raise them for as long as they run.
  bool is_stopping() const { return is_stopping_; }
  bool is_acquiring_current_screen() const { return is_acquiring_current_screen_; }
  void set_stopping(bool stopping) { assign(is_stopping_, stopping); }
  void set_acquiring_current_screen(bool acquiring) {
    assign(is_acquiring_current_screen_, acquiring);
  }
  CapturePreview& preview() { return *preview_; }

  // Installed by the root model: awaited before a capture starts, after the captures changed,
  // and called with the id of a capture just made.
  std::function<QCoro::Task<>()> before_start;
  std::function<QCoro::Task<>()> did_change;
  std::function<void(std::string)> did_create;

  // Selects a capture: a different one drops the old snapshot, shows the current summary
  // scope, clears the preview and loads the new capture's snapshot.
  QCoro::Task<> select_screen(std::optional<std::string> id);
  // Reads the selected capture's snapshot; a later read supersedes an earlier one.
  QCoro::Task<> load_snapshot();
  // The selected capture's AI work progressed: its snapshot is read again.
  QCoro::Task<> refresh_snapshot() { return load_snapshot(); }

 private:
  SettingsStore preferences_;
  CapturePreview* preview_;
  bridge::EngineClient* client_ = nullptr;
  ScreenshotTargetMode screenshot_target_ = ScreenshotTargetMode::region;
  VideoTargetMode video_target_ = VideoTargetMode::region;
  bridge::ScreenAudio screen_audio_ = bridge::ScreenAudio::none;
  bridge::ScreenSettings settings_ = bridge::default_screen_settings_record();
  std::string microphone_uid_;
  bool loading_preferences_ = true;
  std::optional<std::string> selected_screen_id_;
  std::optional<ScreenSnapshot> snapshot_;
  bridge::SummaryScope displayed_summary_scope_ = bridge::SummaryScope::current;
  std::optional<std::string> active_screen_id_;
  ScreenCapturePhase video_phase_ = ScreenCapturePhase::idle;
  ScreenCapturePhase screenshot_phase_ = ScreenCapturePhase::idle;
  bool is_stopping_ = false;
  bool is_acquiring_current_screen_ = false;
  std::uint64_t snapshot_revision_ = 0;
};

}  // namespace pellix::app
