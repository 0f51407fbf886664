/*
 * Turns a saved recording's tracks into minimum/maximum bins and those bins into line segments.
 * The loader leases a track, decodes it on a pool thread through read_track_waveform, gives the
 * lease back and goes on to the next; the accumulator places the decoded samples on the 48 kHz
 * timeline. A ReadControl shared by the caller and the pool thread carries the cancel. The drawing
 * functions at the end depend only on their arguments.
 */
#include "models/waveform.h"

#include <QCoro/QCoroFuture>
#include <QFileInfo>
#include <algorithm>
#include <cmath>

#include "app/localization.h"
#include "bridge/engine_client.h"
#include "bridge/pool_task.h"
#include "platform/media/audio_file_reader.h"
#include "platform/media/ffmpeg_util.h"
#include "platform/media/stoppable_input.h"

namespace pellix::app {
namespace {

// 2^63 / 48000: a start time at or beyond it has no frame position in a signed 64-bit integer.
constexpr double kLargestStartSeconds = 192153584101141.16;

// The model shows it under the headline "workspace.waveformFailed"; the message holds the
// decoder's own text, empty for a file without audio.
CaptureError waveform_failure(std::string details) { return CaptureError{std::move(details)}; }

}  // namespace

// The key and the loader both take their tracks from here, so the key describes exactly the files
// that are read, in lane order.
std::vector<bridge::SavedTrack> WaveformKey::drawable_tracks(
    const bridge::RecordingSnapshot& recording) {
  std::vector<bridge::SavedTrack> tracks;
  for (const bridge::SavedTrack& track : recording.tracks) {
    if (track.kind != bridge::TrackKind::mix) tracks.push_back(track);
  }
  if (tracks.empty() && !recording.tracks.empty()) tracks.push_back(recording.tracks.front());
  return tracks;
}

WaveformKey WaveformKey::of(const bridge::RecordingSnapshot& recording) {
  WaveformKey key{recording.id, recording.revision, recording.duration_frames, {}};
  for (const bridge::SavedTrack& track : drawable_tracks(recording)) {
    key.tracks.push_back(
        {std::string(bridge::raw_value(track.kind)), track.frame_count, track.byte_count});
  }
  return key;
}

// A recording of 1000 frames gets 1000 bins, one of 48,000,000 gets 4096. They start at zero, so a
// stretch no buffer covers draws as silence.
WaveformAccumulator::WaveformAccumulator(std::uint64_t total_frames)
    : total_(total_frames),
      bins_(static_cast<std::size_t>(std::min<std::uint64_t>(total_frames, kMaxWaveformBins))) {}

// 1.5 seconds is frame 72000. A negative time is kept as a negative frame, and add() drops just
// the samples that fall before zero. The limit is checked first because llround has no defined
// result beyond the 64-bit range.
std::optional<std::int64_t> WaveformAccumulator::start_frame(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) >= kLargestStartSeconds) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(seconds * 48000.0));
}

void WaveformAccumulator::add(std::span<const float> samples, std::uint16_t channels, double rate,
                              std::int64_t start_frame) {
  const std::size_t n = bins_.size();
  // Without bins, n - 1 below would wrap around; a zero or non-finite rate would spoil the frame
  // positions.
  if (channels == 0 || !(rate > 0) || !std::isfinite(rate) || n == 0) return;
  const std::size_t frames = samples.size() / channels;
  const double total = static_cast<double>(total_);
  for (std::size_t f = 0; f < frames; ++f) {
    // Computed from the index each time, so rounding errors do not add up over a buffer. At 44100
    // Hz sample 100 lands at 108.84, which rounds to frame 109.
    const std::int64_t p =
        start_frame + static_cast<std::int64_t>(std::llround(static_cast<double>(f) * 48000.0 / rate));
    if (p < 0) continue;
    if (static_cast<std::uint64_t>(p) >= total_) continue;
    // With 8192 frames in 4096 bins, frame 5000 falls in bin 2500. The cap holds the last frames
    // in range should the floating-point division round up to 1.
    const std::size_t b = std::min(
        n - 1, static_cast<std::size_t>(static_cast<double>(p) / total * static_cast<double>(n)));
    WaveformBin& bin = bins_[b];
    for (std::size_t j = 0; j < channels; ++j) {
      const float s = samples[f * channels + j];
      // Skipped rather than clamped, since an infinity would draw as a full-scale peak.
      if (!std::isfinite(s)) continue;
      const float clamped = std::clamp(s, -1.0F, 1.0F);
      bin.minimum = std::min(bin.minimum, clamped);
      bin.maximum = std::max(bin.maximum, clamped);
    }
  }
}

void ReadControl::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_.store(true);
  if (input_) input_->stop();
}

bool ReadControl::attach(std::shared_ptr<platform::media::StoppableInput> input) {
  std::lock_guard lock(mutex_);
  if (cancelled_.load()) return false;
  input_ = std::move(input);
  return true;
}

void ReadControl::clear() {
  std::lock_guard lock(mutex_);
  input_.reset();
}

CaptureResult<TrackWaveform> read_track_waveform(const std::string& path, bridge::TrackKind kind,
                                                 std::uint64_t frames, ReadControl& control) {
  if (control.is_cancelled()) return std::unexpected(CaptureFailure(Cancelled{}));
  auto input = platform::media::StoppableInput::create();
  if (!input) {
    return std::unexpected(
        CaptureFailure(waveform_failure(platform::media::av_error_text("open", input.error()))));
  }
  // Must come before the decode: a cancel since the first check is noticed here, and a later one
  // can stop the input itself.
  if (!control.attach(*input)) return std::unexpected(CaptureFailure(Cancelled{}));
  WaveformAccumulator accumulator(frames);
  auto read = platform::media::read_audio_file(
      path, control.flag(),
      [&](const platform::media::PcmBuffer& buffer) {
        if (buffer.channels == 0 || buffer.sample_rate == 0) return;
        const auto start = WaveformAccumulator::start_frame(buffer.start_seconds);
        // A buffer without a usable time is left out, as there is no place on the timeline to draw
        // it.
        if (!start) return;
        accumulator.add(buffer.samples.first(buffer.frames * buffer.channels), buffer.channels,
                        buffer.sample_rate, *start);
      },
      input->get());
  // Done before the result is looked at, so success and failure both let the input go.
  control.clear();
  if (!read) {
    using platform::media::AudioReadFailureKind;
    if (read.error().kind == AudioReadFailureKind::cancelled) {
      return std::unexpected(CaptureFailure(Cancelled{}));
    }
    return std::unexpected(CaptureFailure(waveform_failure(read.error().message)));
  }
  // A cancel may arrive after the last buffer, when the decode itself has succeeded; the finished
  // lane is then dropped.
  if (control.is_cancelled()) return std::unexpected(CaptureFailure(Cancelled{}));
  return TrackWaveform{kind, frames, accumulator.take()};
}

// Uses media_ again after each suspension, so the caller must keep the loader alive until the task
// ends. A failure on one track ends the whole read, and lanes already decoded are not returned.
QCoro::Task<Async<WaveformLanes>> WaveformLoader::read(bridge::RecordingSnapshot recording,
                                                      std::shared_ptr<ReadControl> control) {
  WaveformLanes lanes;
  for (const bridge::SavedTrack& track : WaveformKey::drawable_tracks(recording)) {
    if (control->is_cancelled() || !media_) {
      co_return Async<WaveformLanes>(std::unexpected(Cancelled{}));
    }
    auto leasing = media_->acquire_media(recording.id, track.kind);
    bridge::EngineResult<bridge::MediaLease> lease = co_await leasing;
    // detach() may have run during the wait. The lease is then not released, because the source
    // must not be reached any more.
    if (!media_) co_return Async<WaveformLanes>(std::unexpected(Cancelled{}));
    if (!lease) co_return Async<WaveformLanes>(std::unexpected(CaptureFailure(lease.error())));
    // A file gone from the library is named, as Play names it: the decoder's words would say
    // only that a file could not be opened.
    if (const QString file = lease->url.toLocalFile(); !QFileInfo::exists(file)) {
      auto releasing = media_->release_media(lease->id);
      co_await releasing;
      co_return Async<WaveformLanes>(std::unexpected(CaptureFailure(
          CaptureError{localized("Media", "recordingPlayer.fileMissing", {file}).toStdString()})));
    }
    // The decode runs on a pool thread; only the control stops it.
    const std::string path = lease->url.toLocalFile().toStdString();
    const bridge::TrackKind kind = track.kind;
    const std::uint64_t frames = track.frame_count;
    // Captures copies and a share of the control, so the work on the pool thread depends on
    // neither the loader nor the recording.
    auto decoding = bridge::run_on(*QThreadPool::globalInstance(), 
        [path, kind, frames, control] { return read_track_waveform(path, kind, frames, *control); });
    CaptureResult<TrackWaveform> lane = co_await decoding;
    if (!media_) co_return Async<WaveformLanes>(std::unexpected(Cancelled{}));
    // Released before the lane is examined, so a failed or cancelled decode gives its lease back
    // too.
    auto releasing = media_->release_media(lease->id);
    co_await releasing;
    if (!lane) co_return Async<WaveformLanes>(std::unexpected(lane.error()));
    if (control->is_cancelled()) co_return Async<WaveformLanes>(std::unexpected(Cancelled{}));
    lanes.push_back(std::move(*lane));
  }
  co_return Async<WaveformLanes>(std::move(lanes));
}

std::vector<WaveformSegment> waveform_segments(std::span<const WaveformBin> bins, double width,
                                               double height) {
  std::vector<WaveformSegment> segments;
  const std::size_t n = bins.size();
  // The width limit keeps the cast to a column count within range. A width of zero still gives one
  // column.
  if (n == 0 || !std::isfinite(width) || width < 0 || width / 3 > 1e9) return segments;
  const std::size_t columns = std::max<std::size_t>(1, static_cast<std::size_t>(width / 3));
  const double mid = height * 0.5;
  segments.reserve(columns);
  for (std::size_t i = 0; i < columns; ++i) {
    // With 250 bins in 100 columns, column 0 covers bins 0 and 1. With 10 bins in 100 columns,
    // column 15 would be empty, so start + 1 gives it bin 1 alone and neighbouring columns repeat
    // a bin.
    const std::size_t start = std::min(n * i / columns, n - 1);
    const std::size_t end = std::min(std::max(n * (i + 1) / columns, start + 1), n);
    float hi = 0;
    float lo = 0;
    for (std::size_t b = start; b < end; ++b) {
      hi = std::max(hi, bins[b].maximum);
      lo = std::min(lo, bins[b].minimum);
    }
    const double x = (static_cast<double>(i) + 0.5) * width / static_cast<double>(columns);
    // y grows downwards, so a peak is subtracted from the middle. At height 40 a peak of 0.5 has
    // its top at 10, while silence runs from 19.5 to 20.5.
    segments.push_back({x, mid - std::max(mid * hi, 0.5), mid - std::min(mid * lo, -0.5)});
  }
  return segments;
}

std::optional<double> playhead_x(std::optional<double> position, double duration, double width) {
  // Written as a negated comparison so that a NaN duration is refused as well. Position 30 of 60
  // on a width of 300 gives 150, and a position past the end stays at 300.
  if (!position || !(duration > 0)) return std::nullopt;
  const double ratio = *position / duration;
  return ratio < 0 ? 0.0 : std::min(ratio, 1.0) * width;
}

}  // namespace pellix::app
