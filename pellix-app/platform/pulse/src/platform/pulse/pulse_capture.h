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
//
// The system audio is read from a stream that stays on its output's monitor, with a second
// stream beside it that the server may move, left unread (see start()). When the server moves
// that one to another output's monitor, or the output read goes away, the audio goes on from it:
// the server's own move loses less than a new stream's start. Audio follows only onto another
// output's monitor (PulseAudio moves a stream to the default source, a microphone); the time a
// move lost is silence in the stream, so that later packets stay on the host clock, and the
// audio on either side of it fades out and back in over a few milliseconds instead of stepping.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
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
  static void on_moved(pa_stream* stream, void* self);
  static void on_moved_source(pa_context* context, const pa_source_info* info, int eol, void* self);
  static void on_moved_timing(pa_stream* stream, int success, void* self);
  static void on_redirected(pa_context* context, int success, void* self);
  // Whether the stream may take fragments again after a move: its new source is an output's
  // monitor and the server's timing of it has come. Main loop thread, as the two below.
  bool settled() const { return !awaiting_move_ && (!moving_ || (move_checked_ && move_timed_)); }
  // The stream whose audio is taken: the one that stays until its source goes, then the one
  // beside it. Main loop thread, as the three below.
  pa_stream* writer() const { return taken_over_ ? standby_ : stream_; }
  // The stream that stays has lost its source: the audio goes on from the one beside it.
  void take_over();
  // The stream beside, moved to another output's monitor, takes over once the stream read has
  // reached the instant its audio there begins (or has waited too long for it).
  void try_switch();
  // The source the server moved the stream that may move to becomes the capture's.
  void adopt_moved_source();
  // A record stream on the source, connected and ready; none, with `failure` set, otherwise.
  // Under the main loop's lock.
  pa_stream* open_stream(bool movable, std::optional<app::CaptureError>& failure);
  // Takes the stream's fragments again once the move is settled, from a new anchor.
  void settle_move();
  void cancel_move();
  // The host time of the first frame readable now (`bytes` of it peeked), from the server's age
  // of the stream's audio; none until the server has timed the stream.
  std::optional<std::uint64_t> captured_at(pa_stream* stream, std::size_t bytes) const;
  // The reader's side: fades the ends of audio that borders on a stretch the stream lost.
  // `next` is the packet after it, when there is one yet.
  void fade_at_seams(app::CapturedPCM& packet, const app::CapturedPCM* next);
  // Whether audio ending at host time `end` ends where the newest gap begins.
  bool meets_gap(std::uint64_t end) const;
  // The host time at which a packet's audio ends.
  std::uint64_t packet_end(const app::CapturedPCM& packet) const;
  // The reader's side: the ring's next packet as the contract hands it on.
  CaptureResult<std::optional<app::CapturedPCM>> take_packet();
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
  pa_stream* stream_ = nullptr;  // touched under the main loop's lock, as the four below
  // The system audio's stream that the server may move, read only once taken over.
  pa_stream* standby_ = nullptr;
  bool taken_over_ = false;
  // Taken over before the server told of the move: its audio waits until then.
  bool awaiting_move_ = false;
  // The stream beside was moved to an output's monitor while the one read goes on, and the host
  // time its audio there begins, where it takes over (0 until known).
  bool standby_settled_ = false;
  std::uint64_t switch_at_ns_ = 0;
  // The host time of the first audio waiting in the stream beside, once moved.
  std::uint64_t standby_from_ns_ = 0;
  // The next re-anchored fragment drops what the stream read before already covered.
  bool trim_overlap_ = false;
  // Where the server moved the stream that may move, once known to be an output's monitor.
  std::uint32_t moved_index_ = PA_INVALID_INDEX;
  std::string moved_name_;
  std::string moved_sink_;
  // The read callback's clock: host time of the first frame and frames read since; 0 until the
  // first fragment is taken.
  std::uint64_t anchor_ns_ = 0;
  std::uint64_t frames_read_ = 0;
  // Brings the read callback back to a fragment left waiting in the stream, where no newer
  // fragment's arrival may do so soon (a source that hands over a burst, then nothing); armed
  // each time one is left waiting. Made with the stream.
  pa_time_event* wake_timer_ = nullptr;
  std::uint64_t listener_ = 0;
  // A move in progress (main loop thread): taken again once settled(), the first fragment then
  // re-anchored on its own age and the time between filled with silence.
  bool moving_ = false;
  // Set at the start, before the streams exist: whether the audio may come from a stream the
  // server moved, with seams to fade; and whether the server moves the streams on the default
  // output's monitor when the default changes.
  bool movable_ = false;
  bool moved_with_default_ = false;
  // Set when the source went away before the server told of a move (host time); 0 otherwise.
  std::uint64_t move_expected_until_ = 0;
  bool move_checked_ = false;
  bool move_timed_ = false;
  bool reanchor_ = false;
  // The stream was moved on once from where the server put it, since its last settled move.
  bool redirected_ = false;
  pa_operation* move_check_ = nullptr;
  pa_operation* move_timing_ = nullptr;
  pa_operation* redirect_ = nullptr;
  // The host times [from, to) of the newest silence put in for a move, published before its
  // packets; read by the reader to find the seams.
  std::atomic<std::uint64_t> gap_from_ns_{0};
  std::atomic<std::uint64_t> gap_to_ns_{0};
  // The reader's side: the packet handed on next, kept until the one after it is known (or the
  // stream has ended), so that audio ending at a gap can still be faded; and whether the last
  // packet handed on ended in silence.
  std::optional<app::CapturedPCM> ahead_;
  bool ended_silent_ = false;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace pellix::platform::pulse
