#pragma once

// The contract between the capture coordinator and audio hardware. The coordinator asks a factory
// for one device per source, starts it and pulls its packets on its own schedule; it never
// touches the hardware itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_error.h"
#include "capture/capture_types.h"

namespace pellix::app {

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;

  // Fixed from start to stop.
  virtual AudioSource source() const = 0;
  virtual std::string device_uid() const = 0;
  virtual std::string device_name() const = 0;
  virtual std::uint32_t sample_rate() const = 0;

  // Never throw: a failed platform query reads as not alive, or as changed.
  virtual bool is_alive() const = 0;
  // Audio was dropped since the last discard_buffered.
  virtual bool has_overflowed() const = 0;
  // The device died or no longer delivers the format the capture was built for.
  virtual bool configuration_changed() = 0;

  // At most once; a failed start leaves the device stopped and released.
  virtual CaptureResult<void> start() = 0;
  // Final and safe to repeat, also on a device that never started.
  virtual void stop() = 0;
  virtual void discard_buffered() = 0;
  // The oldest buffered packet, or none; never waits for hardware. One consumer at a time.
  virtual CaptureResult<std::optional<CapturedPCM>> next_packet() = 0;
};

class CaptureFactory {
 public:
  virtual ~CaptureFactory() = default;
  // The input devices the user can choose, default first.
  virtual CaptureResult<std::vector<MicrophoneDevice>> microphones() = 0;
  // Succeeds once the application may record from microphones.
  virtual CaptureResult<void> request_microphone_access() = 0;
  virtual CaptureResult<std::shared_ptr<CaptureDevice>> make_microphone(
      const MicrophoneDevice& device) = 0;
  // The computer's own audio output.
  virtual CaptureResult<std::shared_ptr<CaptureDevice>> make_system_audio() = 0;
  // The monotonic clock the devices stamp their packets on.
  virtual std::uint64_t host_time_ns() const = 0;
  // `changed` is called, on any thread, whenever the input devices or the default one may have
  // changed, or the sound server went away; an empty function stops it. No call comes after the
  // one that stops it returns. Without a way to watch, nothing is called.
  virtual void watch_devices(std::function<void()> changed) { (void)changed; }
};

}  // namespace pellix::app
