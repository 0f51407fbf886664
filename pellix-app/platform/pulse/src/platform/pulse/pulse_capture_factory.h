#pragma once

// Audio devices on the sound server: microphones are its sources (monitors left out), system
// audio is the monitor of the default output sink. A machine without a server lists no
// microphones and cannot open system audio; nothing here starts a server.
//
// System audio is everything that plays to the output sink, the application's own playback
// included; the recording section disables playback while it records, so nothing of ours is
// captured.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "capture/capture_device.h"

namespace pellix::platform::pulse {

class PulseConnection;

class PulseCaptureFactory final : public app::CaptureFactory {
 public:
  PulseCaptureFactory() = default;
  ~PulseCaptureFactory() override;
  PulseCaptureFactory(const PulseCaptureFactory&) = delete;
  PulseCaptureFactory& operator=(const PulseCaptureFactory&) = delete;

  // Follows the server the microphones were last listed on: its sources coming, changing and
  // going, its default changing, and the server itself going away. A server that comes back is
  // followed from the next successful listing on.
  void watch_devices(std::function<void()> changed) override;
  app::CaptureResult<std::vector<app::MicrophoneDevice>> microphones() override;
  // Linux has no per-application microphone permission: access is always granted.
  app::CaptureResult<void> request_microphone_access() override { return {}; }
  app::CaptureResult<std::shared_ptr<app::CaptureDevice>> make_microphone(
      const app::MicrophoneDevice& device) override;
  app::CaptureResult<std::shared_ptr<app::CaptureDevice>> make_system_audio() override;
  std::uint64_t host_time_ns() const override;

 private:
  // Installs the watch on `connection` unless it is the one watched already.
  void watch(const std::shared_ptr<PulseConnection>& connection);
  void unwatch_locked();

  std::mutex mutex_;
  std::shared_ptr<const std::function<void()>> changed_;  // guarded by mutex_
  std::weak_ptr<PulseConnection> watched_;                 // guarded by mutex_
  std::uint64_t listener_ = 0;                             // guarded by mutex_
};

// The order of the microphone list: the default first, then by name as a file browser sorts
// (digit runs by value); equal names keep their order.
void sort_microphones(std::vector<app::MicrophoneDevice>& devices);

// Names beginning with this are the application's own devices, never offered as microphones.
inline constexpr std::string_view kOwnDevicePrefix = "dev.pellix.";

}  // namespace pellix::platform::pulse
