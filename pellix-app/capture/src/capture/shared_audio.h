#pragma once

// One device, several recordings: the recording section and a screen capture with audio may want
// the same microphone or the system audio at once. Every coordinator of the application gets its
// devices from a SharedCaptureFactory over the one process-wide hub, which keeps one shared input
// per source; the input opens the real device once, takes its packets every 10 ms on its own
// queue and copies each into the packet list of every subscription. A subscription is the
// CaptureDevice one coordinator sees.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "capture/capture_device.h"

namespace pellix::app {

class SharedAudioInput;

class AudioCaptureHub {
 public:
  // The process's hub, made on first use.
  static std::shared_ptr<AudioCaptureHub> shared();

  using Make = std::function<CaptureResult<std::shared_ptr<CaptureDevice>>()>;
  // A new subscription, not started, of the input for `key`: the existing one while it can still
  // serve, else a new input that replaces it (the old one stays with its subscribers).
  std::shared_ptr<CaptureDevice> subscription(const std::string& key, AudioSource source,
                                              Make make);

 private:
  std::mutex mutex_;
  // Guarded by mutex_. Entries are replaced, never removed.
  std::map<std::string, std::shared_ptr<SharedAudioInput>> entries_;
};

class SharedCaptureFactory final : public CaptureFactory {
 public:
  SharedCaptureFactory(std::shared_ptr<AudioCaptureHub> hub, std::shared_ptr<CaptureFactory> base)
      : hub_(std::move(hub)), base_(std::move(base)) {}

  CaptureResult<std::vector<MicrophoneDevice>> microphones() override {
    return base_->microphones();
  }
  CaptureResult<void> request_microphone_access() override {
    return base_->request_microphone_access();
  }
  // Never fails: opening the device is the subscription's start.
  CaptureResult<std::shared_ptr<CaptureDevice>> make_microphone(
      const MicrophoneDevice& device) override;
  CaptureResult<std::shared_ptr<CaptureDevice>> make_system_audio() override;
  std::uint64_t host_time_ns() const override { return base_->host_time_ns(); }
  void watch_devices(std::function<void()> changed) override {
    base_->watch_devices(std::move(changed));
  }

 private:
  std::shared_ptr<AudioCaptureHub> hub_;
  std::shared_ptr<CaptureFactory> base_;
};

}  // namespace pellix::app
