#pragma once

// Turns a picked target into a running screen video capture and ends it again, and routes single
// screenshots and current-screen analyses. Five parties are kept in step: the engine's capture
// item (started, checkpointed every 250 ms of capture time or more, finished with its duration
// and the reason it stopped), the video codec's stream for the item, the backend's stream whose
// frames go to the codec without a copy, an audio capture coordinator of its own whose recording
// belongs to the item, and the capture's current-screen analysis.
//
// The backend's stream opens before the capture's time zero is taken (the audio's start, or
// now): its first picture is waiting when the first frame slot is served. A stop ends the stream
// before the codec's clock, and the capture's duration runs until that clock has stopped, so the
// video ends on the last picture grabbed.
//
// Like the audio coordinator it lives on one thread with an event loop (the GUI thread) and its
// operations are coroutines: while one waits another may run. A stop overtakes a start in
// flight, which then rolls back and ends with Cancelled; concurrent stops share one outcome. The
// backend's blocking calls run on worker threads.

#include <QCoro/QCoroTask>
#include <QFuture>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bridge/capture_records.h"
#include "bridge/engine_client.h"
#include "bridge/screen_settings.h"
#include "capture/capture_device.h"
#include "capture/capture_error.h"
#include "platform/media/native_codecs.h"
#include "platform/screen/screen_backend.h"
#include "platform/screen/screen_frame_store.h"
#include "platform/screen/screen_request_control.h"
#include "platform/screen/screen_target.h"
#include "platform/screen/screenshot_coordinator.h"

namespace pellix::platform::screen {

using app::Async;

inline constexpr const char* kScreenCaptureActiveText = "Screen capture is already active";

struct ScreenCaptureTelemetry {
  std::optional<std::string> item_id;
  double elapsed = 0;  // seconds of the running capture
  // The last failure of the running or last capture; stays until the next start.
  std::optional<std::string> error;
  std::optional<std::string> analysis_error;
  // The last capture's item, where it captured nothing and was left out of the library; until
  // the next start.
  std::optional<std::string> dropped_item_id;
  bool operator==(const ScreenCaptureTelemetry&) const = default;
};

struct ScreenVideoRequest {
  TargetPointer target;
  bridge::ScreenAudio audio = bridge::ScreenAudio::none;
  std::string microphone_uid;  // empty: the default microphone
  bridge::ScreenSettings settings = bridge::default_screen_settings_record();
  std::shared_ptr<ScreenRequestControl> control = std::make_shared<ScreenRequestControl>();
  bool shows_cursor = false;
};

// What the screen capture model needs of a coordinator; tests of the model may stand in.
class ScreenCaptureCoordinating {
 public:
  virtual ~ScreenCaptureCoordinating() = default;
  virtual ScreenCaptureTelemetry telemetry() const = 0;
  virtual QCoro::Task<Async<ScreenSnapshotResult>> take_screenshot(
      TargetPointer target, bridge::ScreenSettings settings,
      std::shared_ptr<ScreenRequestControl> control) = 0;
  // Fails with kScreenCaptureActiveText while a capture starts, runs or stops, or after
  // shutdown.
  virtual QCoro::Task<Async<bridge::CaptureItem>> start(ScreenVideoRequest request) = 0;
  // A fresh screenshot of the running capture's target, stored in the frame store under the
  // item and handed to the engine; answers the engine's plan. Cancelled when no capture runs or
  // a request is already in flight.
  virtual QCoro::Task<Async<bridge::AnalysisPlanSnapshot>> analyze_current_screen(
      bridge::ScreenSettings settings, bridge::TranslationContext translation_context) = 0;
  // The finished item, or none when no capture ran. A video the display system gave no picture
  // for leaves no item: it fails with a CaptureError (kNoScreenFramesText), never an engine
  // failure, which is left for an item that stays.
  virtual QCoro::Task<Async<std::optional<bridge::CaptureItem>>> stop(
      std::optional<std::string> reason = std::nullopt) = 0;
  // Stops everything and refuses new work until reopen(); returns once all has ended.
  virtual QCoro::Task<> shutdown() = 0;
  virtual QCoro::Task<> cancel_screenshot() = 0;
  virtual void reopen() = 0;
};

class ScreenCaptureCoordinator final
    : public ScreenCaptureCoordinating,
      public std::enable_shared_from_this<ScreenCaptureCoordinator> {
 public:
  struct Parts {
    // Must outlive the coordinator, or the coordinator must be shut down before it goes.
    bridge::EngineClient* client = nullptr;
    std::shared_ptr<ScreenFrameStore> frames;
    // The codec the engine was given (install_visual_providers); its streams take the frames.
    std::shared_ptr<platform::media::ScreenVideoCodec> video;
    std::shared_ptr<ScreenBackend> backend;
    // The audio devices of the capture's own audio coordinator.
    std::shared_ptr<app::CaptureFactory> audio;
    // Hands a screenshot's frame to the engine's analysis; none: screenshots are stored but
    // not analysed, and their result says so.
    FrameSubmitter submit_frame;
  };

  static std::shared_ptr<ScreenCaptureCoordinator> create(Parts parts);
  ~ScreenCaptureCoordinator() override;

  ScreenCaptureTelemetry telemetry() const override;
  QCoro::Task<Async<ScreenSnapshotResult>> take_screenshot(
      TargetPointer target, bridge::ScreenSettings settings,
      std::shared_ptr<ScreenRequestControl> control) override;
  QCoro::Task<Async<bridge::CaptureItem>> start(ScreenVideoRequest request) override;
  QCoro::Task<Async<bridge::AnalysisPlanSnapshot>> analyze_current_screen(
      bridge::ScreenSettings settings, bridge::TranslationContext translation_context) override;
  QCoro::Task<Async<std::optional<bridge::CaptureItem>>> stop(
      std::optional<std::string> reason = std::nullopt) override;
  QCoro::Task<> shutdown() override;
  QCoro::Task<> cancel_screenshot() override;
  void reopen() override;

  // The running stream's frame counts (benchmarks and tests).
  std::uint64_t frames_delivered() const;
  std::uint64_t frames_skipped() const;

 private:
  explicit ScreenCaptureCoordinator(Parts parts);
  // One pass of the pump: false ends it (no capture, or the capture was stopped).
  QCoro::Task<bool> checkpoint();
  QCoro::Task<Async<std::optional<bridge::CaptureItem>>> perform_stop(
      std::optional<std::string> reason);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellix::platform::screen
