#pragma once

// The capture device that touches the sound server: one record stream from a PulseAudio source (a
// microphone, or the monitor of the output sink for system audio). The server converts to
// interleaved 32-bit float at the source's own rate, at most 48 kHz, with 1 channel (microphone)
// or 2 (system audio), mixing channels down; the stream's read callback only copies each fragment
// into the audio ring, and the reader's next_packet hands the ring's packets on.
//
// A reader held up (a busy machine) fills the ring in well under a second of 10 ms fragments.
// The callback then leaves the fragments where they are, in the stream's own buffer, sized to
// hold seconds of audio, and takes them once the ring has room again: the ring being full loses
// nothing. Audio is lost only when that buffer is full too, and that alone counts as overflow.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <pulse/pulseaudio.h>

#include "capture/audio_ring.h"
#include "capture/capture_device.h"
#include "platform/pulse/pulse_connection.h"

namespace pellix::platform::pulse {

using app::AudioSource;
using app::CaptureResult;

// The host clock the packets are stamped on: CLOCK_MONOTONIC in nanoseconds.
std::uint64_t monotonic_ns();

class PulseCapture final : public app::CaptureDevice {
 public:
  // Reads the source's format and sizes the ring; starts nothing. For system audio `follow_sink`
  // names the sink whose monitor is captured, so a change of the default output shows as a
  // changed configuration.
  static CaptureResult<std::shared_ptr<PulseCapture>> make(
      std::shared_ptr<PulseConnection> connection, AudioSource source, std::string source_name,
      std::string device_uid, std::string device_name, std::string follow_sink = {});
  ~PulseCapture() override;

  AudioSource source() const override { return source_; }
  std::string device_uid() const override { return device_uid_; }
  std::string device_name() const override { return device_name_; }
  std::uint32_t sample_rate() const override { return spec_.rate; }
  bool is_alive() const override;
  bool has_overflowed() const override;
  bool configuration_changed() override;
  CaptureResult<void> start() override;
  void stop() override;
  void discard_buffered() override;
  CaptureResult<std::optional<app::CapturedPCM>> next_packet() override;

  // The record stream's output channels: 1 for the microphone, 2 for system audio.
  std::uint8_t channels() const { return spec_.channels; }
  // The seconds of audio the stream's buffer holds as the server granted it, which a reader
  // may stay away beyond what the ring holds; 0 until started.
  double slack_seconds() const;

 private:
  PulseCapture(std::shared_ptr<PulseConnection> connection, AudioSource source,
               std::string source_name, std::string device_uid, std::string device_name,
               std::string follow_sink, const SourceInfo& info);
  static void on_read(pa_stream* stream, std::size_t bytes, void* self);
  static void on_state(pa_stream* stream, void* self);
  static void on_timing(pa_stream* stream, void* self);
  static void on_wake(pa_mainloop_api* api, pa_time_event* event, const timeval* at, void* self);
  void on_event(PulseEvent event, std::uint32_t index);
  // Under the main loop's lock.
  void release_stream();

  std::shared_ptr<PulseConnection> connection_;
  AudioSource source_;
  std::string source_name_;
  std::string device_uid_;
  std::string device_name_;
  std::string follow_sink_;
  std::uint32_t source_index_;
  // The source's own format when the capture was made; a different one means rebuild.
  pa_sample_spec native_{};
  // What the stream delivers (float32 interleaved at the native rate).
  pa_sample_spec spec_{};
  app::AudioRing ring_;
  // The stream's buffer as the server granted it (maxlength and fragsize, in bytes); read by
  // the read callback, written under the main loop's lock.
  std::size_t stream_bytes_ = 0;
  std::size_t fragment_bytes_ = 0;
  // Set on the main loop thread when the stream fails or the source goes away.
  std::atomic<bool> alive_{true};
  pa_stream* stream_ = nullptr;  // touched under the main loop's lock
  // The read callback's clock: host time of the first frame and frames read since; 0 until the
  // first fragment is taken.
  std::uint64_t anchor_ns_ = 0;
  std::uint64_t frames_read_ = 0;
  // Brings the read callback back to a fragment left waiting in the stream, where no newer
  // fragment's arrival may do so soon (a source that hands over a burst, then nothing); armed
  // each time one is left waiting. Made with the stream.
  pa_time_event* wake_timer_ = nullptr;
  std::uint64_t listener_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace pellix::platform::pulse
