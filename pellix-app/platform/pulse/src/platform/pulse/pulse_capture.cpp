#include "platform/pulse/pulse_capture.h"

#include <pulse/rtclock.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

#include "capture/seam_fade.h"

namespace pellix::platform::pulse {
namespace {

using app::capture_error;
using app::seam_fade::kSilentRunFrames;

constexpr std::size_t kSlots = 64;
// The stream's own buffer, where fragments wait while the ring is full. The server grants a
// record stream at most 4 MiB: over ten seconds of stereo float at 48 kHz, but only five and a
// half at 96 kHz. A source running faster is therefore taken at 48 kHz, the recording's own
// rate, and the server resamples: the engine would bring it down to 48 kHz anyway.
constexpr std::uint32_t kStreamBufferCap = 4U * 1024 * 1024;
constexpr std::uint32_t kHighestRate = 48000;
constexpr pa_usec_t kFragmentUs = 10'000;
// How long the system audio's stream waits, once its source is gone, for the server to tell of
// its move before it counts as troubled.
constexpr std::uint64_t kMoveWaitNs = 200'000'000;
// A server's moved stream can begin with a few samples, then zeros, then its sound: every edge
// between sound and silence this near a gap is a seam.
constexpr std::uint64_t kSeamWindowNs = 100'000'000;
// How long the system audio waits, at a change of the server's defaults, for the server to move
// its streams before a new capture follows the new default.
constexpr std::uint64_t kDefaultMoveWaitNs = 50'000'000;
// How long a hand-over to the stream beside waits for the stream read to reach the instant the
// other one's audio begins; one held up longer leaves silence there.
constexpr std::uint64_t kSwitchWaitNs = 100'000'000;
// The longest the system audio's last packet is kept, past its end, for the packet after it: a
// server tells of a move some tens of milliseconds after the stream's last audio before it.
constexpr std::uint64_t kHoldAtMostNs = 150'000'000;

bool supported(const pa_sample_spec& spec) {
  return pa_sample_spec_valid(&spec) && spec.rate >= 8000 && spec.rate <= 192000 &&
         spec.channels >= 1 && spec.channels <= 32;
}

}  // namespace

std::uint64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(now.tv_nsec);
}

CaptureResult<std::shared_ptr<PulseCapture>> PulseCapture::make(
    std::shared_ptr<PulseConnection> connection, AudioSource source, std::string source_name,
    std::string device_uid, std::string device_name, std::string follow_sink) {
  auto info = connection->source(source_name);
  if (!info) return std::unexpected(capture_error("audioDevices.formatFailed", -info.error()));
  if (!supported(info->spec)) return std::unexpected(capture_error("audioDevices.unsupportedFormat"));
  return std::shared_ptr<PulseCapture>(
      new PulseCapture(std::move(connection), source, std::move(source_name), std::move(device_uid),
                       std::move(device_name), std::move(follow_sink), *info));
}

PulseCapture::PulseCapture(std::shared_ptr<PulseConnection> connection, AudioSource source,
                           std::string source_name, std::string device_uid,
                           std::string device_name, std::string follow_sink,
                           const SourceInfo& info)
    : connection_(std::move(connection)),
      source_(source),
      source_name_(std::move(source_name)),
      device_uid_(std::move(device_uid)),
      device_name_(std::move(device_name)),
      follow_sink_(std::move(follow_sink)),
      source_index_(info.index),
      native_(info.spec),
      spec_{PA_SAMPLE_FLOAT32LE, std::min(info.spec.rate, kHighestRate),
            static_cast<std::uint8_t>(source == AudioSource::microphone ? 1 : 2)},
      // One slot holds 100 ms plus a frame, so any ordinary fragment fits in one.
      ring_((spec_.rate / 10 + 1) * spec_.channels * 4, 1, kSlots) {}

PulseCapture::~PulseCapture() { stop(); }

double PulseCapture::slack_seconds() const {
  if (stream_bytes_ == 0) return 0;
  return static_cast<double>(stream_bytes_ / pa_frame_size(&spec_)) / spec_.rate;
}

bool PulseCapture::is_alive() const { return alive_.load(std::memory_order_acquire); }

bool PulseCapture::has_overflowed() const { return ring_.overflow.load(std::memory_order_acquire); }

bool PulseCapture::configuration_changed() {
  if (!ring_.configuration_changed.load(std::memory_order_acquire) &&
      !ring_.overflow.load(std::memory_order_acquire)) {
    return false;
  }
  if (!is_alive()) return true;
  // A move the server makes or is about to make is awaited: the stream it leaves on the new
  // default output's monitor needs no other in its place.
  std::string source_name;
  std::string follow_sink;
  {
    PulseConnection::Lock lock(connection_->mainloop());
    if (moving_ || switch_at_ns_ != 0 || monotonic_ns() < move_expected_until_) return false;
    source_name = source_name_;
    follow_sink = follow_sink_;
  }
  auto info = connection_->source(source_name);
  if (!info || !supported(info->spec)) return true;
  if (!follow_sink.empty()) {
    auto defaults = connection_->defaults();
    if (!defaults || defaults->default_sink != follow_sink) return true;
  }
  if (info->spec.rate != native_.rate || info->spec.channels != native_.channels ||
      info->spec.format != native_.format) {
    return true;
  }
  ring_.configuration_changed.store(false, std::memory_order_release);
  return false;
}

CaptureResult<void> PulseCapture::start() {
  if (started_ || stopped_) return {};
  started_ = true;
  // PipeWire's session manager moves a stream that may move at every change of the default
  // output, a move that loses tens of milliseconds while the old output may still play; and a
  // removed output ends a stream that may not. So the system audio is read from a stream that
  // stays, with a second one beside it that the server may move, its audio unread. Where the
  // server moves that one to another output's monitor, the audio goes on from it at its first
  // sound there, the output read recording on until then; where the output read goes away, from
  // where the server moved it, after no more than the server's own move. Where the server moves
  // nothing at a change of the default (PulseAudio), a new capture follows the new default.
  const bool standby = source_ == AudioSource::system_audio;
  if (standby) {
    auto defaults = connection_->defaults();
    moved_with_default_ = defaults && defaults->server_name.find("PipeWire") != std::string::npos;
  }
  std::optional<app::CaptureError> failure;
  {
    PulseConnection::Lock lock(connection_->mainloop());
    movable_ = standby;
    wake_timer_ = pa_context_rttime_new(connection_->context(), PA_USEC_INVALID,
                                        &PulseCapture::on_wake, this);
    stream_ = open_stream(false, failure);
    if (!failure && standby) standby_ = open_stream(true, failure);
    if (failure) release_stream();
  }
  if (failure) {
    stopped_ = true;
    return std::unexpected(*failure);
  }
  listener_ = connection_->add_listener(
      [this](PulseEvent event, std::uint32_t index) { on_event(event, index); });
  return {};
}

pa_stream* PulseCapture::open_stream(bool movable, std::optional<app::CaptureError>& failure) {
  pa_context* context = connection_->context();
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "production");
  pa_stream* stream = pa_stream_new_with_proplist(
      context, source_ == AudioSource::microphone ? "Pellix microphone" : "Pellix system audio",
      &spec_, nullptr, properties);
  pa_proplist_free(properties);
  if (!stream) {
    failure = capture_error("hardwareCapture.prepareFailed", -pa_context_errno(context));
    return nullptr;
  }
  pa_stream_set_read_callback(stream, &PulseCapture::on_read, this);
  pa_stream_set_state_callback(stream, &PulseCapture::on_state, this);
  pa_stream_set_latency_update_callback(stream, &PulseCapture::on_timing, this);
  pa_stream_set_moved_callback(stream, &PulseCapture::on_moved, this);
  // Fragments of about 10 ms keep packets small and the latency low.
  pa_buffer_attr attributes{};
  // All the server grants, in whole frames: whatever the reader is kept from, the longer
  // the stream holds out.
  attributes.maxlength =
      static_cast<std::uint32_t>(kStreamBufferCap / pa_frame_size(&spec_) * pa_frame_size(&spec_));
  attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUs, &spec_));
  stream_bytes_ = attributes.maxlength;
  fragment_bytes_ = attributes.fragsize;
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING |
      // A microphone the user chose is never swapped for another by the server.
      (movable ? PA_STREAM_NOFLAGS : PA_STREAM_DONT_MOVE));
  const auto forget = [&]() -> pa_stream* {
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    return nullptr;
  };
  if (pa_stream_connect_record(stream, source_name_.c_str(), &attributes, flags) < 0) {
    failure = capture_error("hardwareCapture.startFailed", -pa_context_errno(context));
    return forget();
  }
  pa_stream_state_t state;
  while ((state = pa_stream_get_state(stream)) == PA_STREAM_CREATING) {
    pa_threaded_mainloop_wait(connection_->mainloop());
  }
  if (state != PA_STREAM_READY) {
    failure = capture_error("hardwareCapture.startFailed", -pa_context_errno(context));
    return forget();
  }
  if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream)) {
    stream_bytes_ = granted->maxlength;
    fragment_bytes_ = granted->fragsize;
  }
  return stream;
}

void PulseCapture::release_stream() {
  cancel_move();
  if (wake_timer_) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_->mainloop());
    api->time_free(wake_timer_);
    wake_timer_ = nullptr;
  }
  for (pa_stream** stream : {&stream_, &standby_}) {
    if (!*stream) continue;
    pa_stream_set_read_callback(*stream, nullptr, nullptr);
    pa_stream_set_state_callback(*stream, nullptr, nullptr);
    pa_stream_set_latency_update_callback(*stream, nullptr, nullptr);
    pa_stream_set_moved_callback(*stream, nullptr, nullptr);
    pa_stream_disconnect(*stream);
    pa_stream_unref(*stream);
    *stream = nullptr;
  }
}

void PulseCapture::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (listener_ != 0) connection_->remove_listener(listener_);
  PulseConnection::Lock lock(connection_->mainloop());
  release_stream();
}

void PulseCapture::on_state(pa_stream* stream, void* self) {
  auto* capture = static_cast<PulseCapture*>(self);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    // The stream that stays ends with its source: the one beside it goes on. That one ending
    // first leaves the capture as it was, until its source goes too.
    if (stream == capture->stream_ && capture->standby_ && !capture->taken_over_) {
      capture->take_over();
    } else if (stream == capture->writer()) {
      capture->alive_.store(false, std::memory_order_release);
      capture->ring_.configuration_changed.store(true, std::memory_order_release);
    }
  }
  pa_threaded_mainloop_signal(capture->connection_->mainloop(), 0);
}

void PulseCapture::on_event(PulseEvent event, std::uint32_t index) {
  switch (event) {
    case PulseEvent::disconnected:
      alive_.store(false, std::memory_order_release);
      break;
    case PulseEvent::source_added:
      return;
    case PulseEvent::source_removed:
      if (index != source_index_) return;
      // The server moves the system audio's stream (its move may be told after the removal),
      // or ends it, which the stream's state says.
      if (standby_ && !taken_over_) {
        take_over();
      } else if (!movable_) {
        alive_.store(false, std::memory_order_release);
      } else if (!moving_) {
        move_expected_until_ = monotonic_ns() + kMoveWaitNs;
      }
      break;
    case PulseEvent::source_changed:
      if (index != source_index_) return;
      break;
    case PulseEvent::server_changed:
      // Only the monitor of the default output follows the server's defaults. PipeWire's
      // session manager moves the streams on it that may move to a new default's monitor and
      // tells of that some milliseconds later: the capture goes on from its own stream there,
      // which a new capture would only replace with a seam in the same audio. PulseAudio moves
      // none, and a new capture follows at once.
      if (follow_sink_.empty()) return;
      if (moved_with_default_) {
        move_expected_until_ = std::max(move_expected_until_, monotonic_ns() + kDefaultMoveWaitNs);
      }
      // The server may move the output's players with its default, which leaves the output
      // silent from then on: a seam of no length, so that the edge of that silence fades.
      if (anchor_ns_ != 0 && movable_) {
        const std::uint64_t from = anchor_ns_ + frames_read_ * 1'000'000'000ULL / spec_.rate;
        gap_to_ns_.store(from, std::memory_order_release);
        gap_from_ns_.store(from, std::memory_order_release);
      }
      break;
  }
  ring_.configuration_changed.store(true, std::memory_order_release);
}

// Audio that arrived before the server's first timing waits in the stream until then.
void PulseCapture::on_timing(pa_stream* stream, void* self) {
  auto* capture = static_cast<PulseCapture*>(self);
  if (stream == capture->writer() && (capture->anchor_ns_ == 0 || capture->reanchor_)) {
    on_read(stream, 0, self);
  }
}

// Whatever came from the new source waits in the stream until it is known to be an output's
// monitor and the server has timed the stream there.
void PulseCapture::on_moved(pa_stream* stream, void* self) {
  auto* capture = static_cast<PulseCapture*>(self);
  // The stream beside the one read, moved by the server to another output's monitor (at a
  // change of the default output), is handed over to once it has audio there; the one read
  // goes on meanwhile.
  const bool beside = stream != capture->writer();
  if (beside && stream != capture->standby_) return;
  capture->cancel_move();
  capture->switch_at_ns_ = 0;
  capture->standby_settled_ = false;
  if (!beside) capture->ring_.configuration_changed.store(true, std::memory_order_release);
  // The gap begins where the stream's audio so far ends, which the reader may wait on. The
  // server moves the stream beside as it moves the players of the output read, which then falls
  // silent: a seam of no length yet, so that the edge of that silence fades.
  if (capture->anchor_ns_ != 0) {
    const std::uint64_t from =
        capture->anchor_ns_ + capture->frames_read_ * 1'000'000'000ULL / capture->spec_.rate;
    capture->gap_to_ns_.store(beside ? from : from + 1, std::memory_order_release);
    capture->gap_from_ns_.store(from, std::memory_order_release);
  }
  capture->moving_ = true;
  capture->awaiting_move_ = false;
  capture->move_expected_until_ = 0;
  capture->move_checked_ = false;
  capture->move_timed_ = false;
  capture->move_check_ = pa_context_get_source_info_by_index(capture->connection_->context(),
                                                             pa_stream_get_device_index(stream),
                                                             &PulseCapture::on_moved_source, self);
  capture->move_timing_ =
      pa_stream_update_timing_info(stream, &PulseCapture::on_moved_timing, self);
  if (!capture->move_check_ || !capture->move_timing_) {
    capture->alive_.store(false, std::memory_order_release);
  }
}

void PulseCapture::cancel_move() {
  for (pa_operation** operation : {&move_check_, &move_timing_, &redirect_}) {
    if (!*operation) continue;
    pa_operation_cancel(*operation);
    pa_operation_unref(*operation);
    *operation = nullptr;
  }
}

void PulseCapture::settle_move() {
  if (!moving_ || !move_checked_ || !move_timed_) return;
  moving_ = false;
  if (standby_ && !taken_over_) {
    standby_settled_ = true;
    on_read(standby_, 0, this);
    return;
  }
  adopt_moved_source();
  reanchor_ = true;
  if (writer()) on_read(writer(), 0, this);
}

void PulseCapture::adopt_moved_source() {
  // Swapped, not copied: this runs in the read callback too, which allocates nothing.
  source_index_ = moved_index_;
  if (!moved_name_.empty()) source_name_.swap(moved_name_);
  if (!moved_sink_.empty()) follow_sink_.swap(moved_sink_);
  moved_name_.clear();
  moved_sink_.clear();
}

void PulseCapture::take_over() {
  if (pa_stream_get_state(standby_) != PA_STREAM_READY) {
    alive_.store(false, std::memory_order_release);
    ring_.configuration_changed.store(true, std::memory_order_release);
    return;
  }
  taken_over_ = true;
  switch_at_ns_ = 0;
  standby_settled_ = false;
  // The audio goes on where the stream read so far ended, once the server has moved the other
  // one to an output's monitor, which it may have done already.
  if (pa_stream_get_device_index(standby_) != source_index_) {
    on_moved(standby_, this);
    return;
  }
  ring_.configuration_changed.store(true, std::memory_order_release);
  if (anchor_ns_ != 0) {
    const std::uint64_t from = anchor_ns_ + frames_read_ * 1'000'000'000ULL / spec_.rate;
    gap_to_ns_.store(from + 1, std::memory_order_release);
    gap_from_ns_.store(from, std::memory_order_release);
  }
  awaiting_move_ = true;
  move_expected_until_ = monotonic_ns() + kMoveWaitNs;
}

void PulseCapture::try_switch() {
  const std::uint64_t ended = anchor_ns_ + frames_read_ * 1'000'000'000ULL / spec_.rate;
  if (anchor_ns_ != 0 && ended < switch_at_ns_ && monotonic_ns() < switch_at_ns_ + kSwitchWaitNs) {
    return;
  }
  taken_over_ = true;
  switch_at_ns_ = 0;
  standby_settled_ = false;
  ring_.configuration_changed.store(true, std::memory_order_release);
  adopt_moved_source();
  if (anchor_ns_ == 0) return;
  reanchor_ = true;
  trim_overlap_ = true;
  on_read(standby_, 0, this);
}

void PulseCapture::on_moved_source(pa_context*, const pa_source_info* info, int eol, void* self) {
  auto* capture = static_cast<PulseCapture*>(self);
  if (eol == 0 && info) {
    // The server may also link the stream beside anew to the very monitor it was on.
    const bool beside = capture->standby_ && !capture->taken_over_;
    if (info->monitor_of_sink != PA_INVALID_INDEX &&
        !(beside && info->index == capture->source_index_)) {
      capture->moved_index_ = info->index;
      capture->moved_name_ = info->name ? info->name : "";
      capture->moved_sink_ = info->monitor_of_sink_name ? info->monitor_of_sink_name : "";
      capture->move_checked_ = true;
    }
    return;
  }
  if (capture->move_check_) pa_operation_unref(capture->move_check_);
  capture->move_check_ = nullptr;
  if (!capture->move_checked_ && capture->standby_ && !capture->taken_over_) {
    // The stream beside is handed over to only on an output's monitor; until its source goes,
    // the one read goes on.
    capture->moving_ = false;
    capture->cancel_move();
    return;
  }
  if (!capture->move_checked_) {
    // PulseAudio moves the stream of a monitor that went away to the default source, most
    // often a microphone: it is moved on once to the default output's monitor, and is over as
    // system audio when that fails.
    if (!capture->redirected_ && capture->writer()) {
      capture->redirect_ = pa_context_move_source_output_by_name(
          capture->connection_->context(), pa_stream_get_index(capture->writer()),
          "@DEFAULT_MONITOR@", &PulseCapture::on_redirected, self);
    }
    capture->redirected_ = true;
    if (!capture->redirect_) capture->alive_.store(false, std::memory_order_release);
    return;
  }
  capture->redirected_ = false;
  capture->settle_move();
}

void PulseCapture::on_redirected(pa_context*, int success, void* self) {
  auto* capture = static_cast<PulseCapture*>(self);
  if (capture->redirect_) pa_operation_unref(capture->redirect_);
  capture->redirect_ = nullptr;
  if (!success) capture->alive_.store(false, std::memory_order_release);
}

void PulseCapture::on_moved_timing(pa_stream*, int, void* self) {
  auto* capture = static_cast<PulseCapture*>(self);
  if (capture->move_timing_) pa_operation_unref(capture->move_timing_);
  capture->move_timing_ = nullptr;
  // Without a fresh timing the age comes from what waits in the stream alone.
  capture->move_timed_ = true;
  capture->settle_move();
}

void PulseCapture::on_wake(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
  auto* capture = static_cast<PulseCapture*>(self);
  if (capture->writer()) on_read(capture->writer(), 0, self);
}

std::optional<std::uint64_t> PulseCapture::captured_at(pa_stream* stream, std::size_t bytes) const {
  pa_usec_t age_us = 0;
  int negative = 0;
  const int timed = pa_stream_get_latency(stream, &age_us, &negative);
  if (timed == -PA_ERR_NODATA) return std::nullopt;
  const std::size_t frame_bytes = pa_frame_size(&spec_);
  const std::size_t readable = pa_stream_readable_size(stream);
  const std::uint64_t now = monotonic_ns();
  std::uint64_t age = std::max(readable, bytes) / frame_bytes * 1'000'000'000ULL / spec_.rate;
  if (timed == 0 && negative == 0) age = std::max<std::uint64_t>(age, age_us * 1000ULL);
  return now > age ? now - age : 1;
}

// The stream's read callback, on the main loop thread: it only copies fragments into the ring.
// No allocation, no lock of ours.
void PulseCapture::on_read(pa_stream* stream, std::size_t, void* self) {
  auto* capture = static_cast<PulseCapture*>(self);
  if (stream != capture->writer()) {
    if (stream != capture->standby_ || capture->moving_) return;
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Moved to another output's monitor: its first sound there is where the one read gives way
    // to it. A moved stream can begin with the server's zeros, while the output read still
    // plays.
    if (capture->standby_settled_) {
      if (capture->switch_at_ns_ == 0) {
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        const std::optional<std::uint64_t> first = capture->captured_at(stream, bytes);
        if (!first) return;
        std::size_t quiet = 0;
        const std::size_t samples = bytes / 4;
        while (data && quiet < samples && static_cast<const float*>(data)[quiet] == 0) ++quiet;
        const std::uint64_t rate = capture->spec_.rate;
        capture->switch_at_ns_ = std::max<std::uint64_t>(
            *first + quiet / capture->spec_.channels * 1'000'000'000ULL / rate, 1);
        capture->standby_from_ns_ = *first;
      }
      capture->try_switch();
      return;
    }
    // Otherwise its audio is not wanted.
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) pa_stream_drop(stream);
    return;
  }
  const std::size_t frame_bytes = pa_frame_size(&capture->spec_);
  const std::size_t slot_frames = capture->ring_.capacity() / frame_bytes;
  const std::uint64_t rate = capture->spec_.rate;
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // Packets are stamped on the stream's own sample clock, anchored once at the first fragment
    // by the server's age of that fragment: a source that renders in blocks (seconds at a time)
    // hands a block over in several pieces, and what is readable at the first one is only a part
    // of it. Anchored on that part, the rest would be stamped up to a block ahead of the host
    // clock, which the recording clock cannot follow. Until the server's timing has arrived
    // nothing is taken (the timing callback comes back here). Times then never go back and never
    // jitter.
    const std::size_t whole = bytes / frame_bytes;
    if (!capture->settled()) return;
    // A fragment left waiting in the stream is taken again `after` microseconds, or at the next
    // fragment's arrival if that comes first. Once the stream's buffer could not take another
    // fragment, the server is dropping audio.
    const auto leave_waiting = [&](pa_usec_t after) {
      if (capture->wake_timer_) {
        pa_context_rttime_restart(capture->connection_->context(), capture->wake_timer_,
                                  pa_rtclock_now() + after);
      }
      const std::size_t waiting = pa_stream_readable_size(stream);
      if (waiting != static_cast<std::size_t>(-1) &&
          waiting + capture->fragment_bytes_ > capture->stream_bytes_) {
        capture->ring_.overflow.store(true, std::memory_order_release);
      }
    };
    // After a move the stream goes on from the first fragment's own age; what the move lost
    // before it is silence, so the stream's stamps stay continuous and on the host clock.
    // Handed over from the stream read before, it goes on where that one ended: what it has of
    // the time before was recorded there already.
    std::uint64_t gap_frames = 0;
    std::size_t skipped = 0;
    if (capture->reanchor_) {
      // A hand-over goes on from the instant its first sound was placed at, not from a new
      // estimate of the same audio's age.
      const std::optional<std::uint64_t> resumed =
          capture->trim_overlap_ ? capture->standby_from_ns_ : capture->captured_at(stream, bytes);
      if (!resumed) return;
      const std::uint64_t ended =
          capture->anchor_ns_ + capture->frames_read_ * 1'000'000'000ULL / rate;
      if (*resumed > ended) {
        gap_frames = (*resumed - ended) * rate / 1'000'000'000ULL;
      } else if (capture->trim_overlap_) {
        skipped = static_cast<std::size_t>(
            std::min<std::uint64_t>(whole, (ended - *resumed) * rate / 1'000'000'000ULL));
      }
      if (whole > 0 && skipped == whole) {
        capture->standby_from_ns_ += whole * 1'000'000'000ULL / rate;
        pa_stream_drop(stream);
        continue;
      }
    }
    std::size_t frames = whole - skipped;
    // The fragment waits while the ring cannot take all of it, and is tried again a fragment's
    // time later.
    const std::size_t pieces = std::max<std::size_t>((frames + slot_frames - 1) / slot_frames, 1);
    const std::size_t gap_pieces = (gap_frames + slot_frames - 1) / slot_frames;
    if (capture->ring_.room() < pieces + gap_pieces &&
        pieces + gap_pieces <= capture->ring_.slot_count()) {
      leave_waiting(kFragmentUs);
      return;
    }
    if (capture->reanchor_) {
      capture->reanchor_ = false;
      const bool handed_over = std::exchange(capture->trim_overlap_, false) && gap_frames == 0;
      const std::uint64_t from =
          capture->anchor_ns_ + capture->frames_read_ * 1'000'000'000ULL / rate;
      // A move that lost no time is a seam all the same: the server may put zeros there. A
      // hand-over that lost none is one of no length: the audio goes on from sound past the
      // other stream's first zeros, and only edges of silence near it fade.
      capture->gap_from_ns_.store(from, std::memory_order_release);
      capture->gap_to_ns_.store(
          handed_over ? from
                      : std::max<std::uint64_t>(
                            from + 1, capture->anchor_ns_ + (capture->frames_read_ + gap_frames) *
                                                                1'000'000'000ULL / rate),
          std::memory_order_release);
      for (std::uint64_t at = 0; at < gap_frames; at += slot_frames) {
        const std::uint64_t count = std::min<std::uint64_t>(slot_frames, gap_frames - at);
        const app::AudioBufferRef silence{capture->spec_.channels,
                                          static_cast<std::uint32_t>(count * frame_bytes), nullptr};
        capture->ring_.write(
            std::span(&silence, 1),
            capture->anchor_ns_ + (capture->frames_read_ + at) * 1'000'000'000ULL / rate);
      }
      capture->frames_read_ += gap_frames;
    }
    if (capture->anchor_ns_ == 0) {
      const std::optional<std::uint64_t> captured = capture->captured_at(stream, bytes);
      if (!captured) return;
      capture->anchor_ns_ = *captured;
    }
    const std::uint64_t first = capture->anchor_ns_ + capture->frames_read_ * 1'000'000'000ULL / rate;
    // The audio from where the stream beside takes over is that stream's.
    const std::uint64_t switch_at = capture->switch_at_ns_;
    if (switch_at != 0 && first >= switch_at) {
      capture->try_switch();
      return;
    }
    if (switch_at != 0 && first + frames * 1'000'000'000ULL / rate > switch_at) {
      frames = static_cast<std::size_t>((switch_at - first) * rate / 1'000'000'000ULL) + 1;
    }
    // The anchor is only an estimate from the server's timing, which a loaded machine can leave
    // milliseconds late (a server held up between measuring the stream and stamping the report,
    // an answer interpolated from an older one); and a source that runs fast, or hands over a
    // backlog, delivers more audio than time has passed. A fragment whose end would lie ahead of
    // the host clock waits in the stream until the clock has reached it: moving the stamps back
    // instead would break the stream's continuity, which the recording clock takes for an input
    // that broke off.
    const std::uint64_t end = first + frames * 1'000'000'000ULL / rate;
    const std::uint64_t now = monotonic_ns();
    if (end > now) {
      leave_waiting((end - now + 999) / 1000);
      return;
    }
    capture->frames_read_ += frames;
    // A fragment longer than a slot goes in as consecutive packets; a hole (no data) as silence.
    for (std::size_t at = 0; at < frames; at += slot_frames) {
      const std::size_t count = std::min(slot_frames, frames - at);
      const app::AudioBufferRef buffer{
          capture->spec_.channels, static_cast<std::uint32_t>(count * frame_bytes),
          data ? static_cast<const std::uint8_t*>(data) + (skipped + at) * frame_bytes : nullptr};
      capture->ring_.write(std::span(&buffer, 1), first + at * 1'000'000'000ULL / rate);
    }
    pa_stream_drop(stream);
    if (switch_at != 0) {
      capture->try_switch();
      if (capture->taken_over_) return;
    }
  }
}

void PulseCapture::discard_buffered() {
  while (ring_.read()) {
  }
  ahead_.reset();
  ended_silent_ = false;
  ring_.overflow.store(false, std::memory_order_release);
}

CaptureResult<std::optional<app::CapturedPCM>> PulseCapture::next_packet() {
  // A stream the server never moves has no such seams.
  if (!movable_) return take_packet();
  if (!ahead_) {
    auto taken = take_packet();
    if (!taken) return taken;
    ahead_ = std::move(*taken);
    if (!ahead_) return std::optional<app::CapturedPCM>();
  }
  auto following = take_packet();
  if (!following) return following;
  // Whether a packet ends where a gap begins is known from the packet after it, or from a move
  // told meanwhile; a source that stopped delivering has its last packet handed on after a while.
  if (!*following && !stopped_ && is_alive()) {
    const std::uint64_t ends = packet_end(*ahead_);
    if (!meets_gap(ends) && monotonic_ns() < ends + kHoldAtMostNs) {
      return std::optional<app::CapturedPCM>();
    }
  }
  app::CapturedPCM packet = std::move(*ahead_);
  ahead_ = std::move(*following);
  fade_at_seams(packet, ahead_ ? &*ahead_ : nullptr);
  return std::optional<app::CapturedPCM>(std::move(packet));
}

void PulseCapture::fade_at_seams(app::CapturedPCM& packet, const app::CapturedPCM* next) {
  const std::uint64_t gap_from = gap_from_ns_.load(std::memory_order_acquire);
  const std::uint64_t gap_to = gap_to_ns_.load(std::memory_order_acquire);
  const std::size_t channels = spec_.channels;
  const std::size_t frames = packet.bytes.size() / (4 * channels);
  const auto silent = [channels](const app::CapturedPCM& pcm, std::size_t frame) {
    return app::seam_fade::frame_silent(pcm.bytes.data() + frame * channels * 4, channels);
  };
  const bool ended_silent = frames > 0 && silent(packet, frames - 1);
  const bool began_silent = std::exchange(ended_silent_, ended_silent);
  const std::uint64_t end = packet_end(packet);
  if (gap_from == 0 || gap_to < gap_from || frames == 0 || end + kSeamWindowNs < gap_from ||
      packet.host_ns > gap_to + kSeamWindowNs) {
    return;
  }
  const bool next_silent =
      next ? next->bytes.size() >= 4 * channels && silent(*next, 0) : meets_gap(end);
  const std::size_t fade_frames = spec_.rate * app::seam_fade::kFadeMs / 1000;
  using app::seam_fade::gain;
  const auto scale = [&](std::size_t frame, float by) {
    app::seam_fade::scale_frame(packet.bytes.data() + frame * channels * 4, channels, by);
  };
  // Each stretch of sound that borders on silence near the gap fades in after it and out before
  // it; a lone zero within a tone is no silence.
  for (std::size_t at = 0; at < frames;) {
    std::size_t quiet = at;
    while (quiet < frames && silent(packet, quiet)) ++quiet;
    const bool after_silence = quiet - at >= kSilentRunFrames || (at == 0 && began_silent);
    std::size_t sound_end = quiet;
    for (std::size_t run = 0; sound_end < frames; ++sound_end) {
      run = silent(packet, sound_end) ? run + 1 : 0;
      if (run == kSilentRunFrames) {
        sound_end -= kSilentRunFrames - 1;
        break;
      }
    }
    if (quiet == frames) break;
    const bool before_silence = sound_end < frames || next_silent;
    std::size_t last = sound_end;
    while (last > quiet && silent(packet, last - 1)) --last;
    const std::size_t length = last - quiet;
    const std::size_t fade = std::min(fade_frames, length);
    for (std::size_t i = 0; i < fade; ++i) {
      if (after_silence) scale(quiet + i, gain(i, fade));
      if (before_silence) scale(last - 1 - i, gain(i, fade));
    }
    at = sound_end;
  }
}

bool PulseCapture::meets_gap(std::uint64_t end) const {
  // Stamps and the gap's start are rounded apart by less than a frame.
  const std::uint64_t from = gap_from_ns_.load(std::memory_order_acquire);
  const std::uint64_t frame = 1'000'000'000ULL / spec_.rate + 1;
  // A seam of no length is no gap.
  return from != 0 && gap_to_ns_.load(std::memory_order_acquire) > from && end + frame > from &&
         end < from + frame;
}

std::uint64_t PulseCapture::packet_end(const app::CapturedPCM& packet) const {
  return packet.host_ns +
         packet.bytes.size() / pa_frame_size(&spec_) * 1'000'000'000ULL / spec_.rate;
}

CaptureResult<std::optional<app::CapturedPCM>> PulseCapture::take_packet() {
  auto packet = ring_.read();
  if (!packet) return std::optional<app::CapturedPCM>();
  const std::size_t frame_bytes = pa_frame_size(&spec_);
  if (packet->sizes.empty()) return std::unexpected(capture_error("hardwareCapture.invalidBuffer"));
  if (packet->sizes.size() != 1) return std::unexpected(capture_error("hardwareCapture.formatChanged"));
  if (packet->bytes.size() < frame_bytes) {
    return std::unexpected(capture_error("hardwareCapture.bufferAllocationFailed"));
  }
  packet->bytes.resize(packet->bytes.size() / frame_bytes * frame_bytes);
  return app::CapturedPCM{packet->host_time, std::move(packet->bytes)};
}

}  // namespace pellix::platform::pulse
