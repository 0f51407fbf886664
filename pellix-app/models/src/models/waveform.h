#pragma once

// The waveform of a saved recording: each drawable track reduced to at most 4096 minimum/maximum
// pairs ("bins") on the recording's 48 kHz frame timeline, read from the engine's leased track
// files. The loader reads; the model (waveform_model.h) decides when.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "bridge/media_leases.h"
#include "bridge/recording_records.h"
#include "capture/capture_error.h"

namespace pellix::platform::media {
class StoppableInput;
}

namespace pellix::app {

inline constexpr std::size_t kMaxWaveformBins = 4096;

struct WaveformBin {
  float minimum = 0;
  float maximum = 0;
  bool operator==(const WaveformBin&) const = default;
};

struct TrackWaveform {
  bridge::TrackKind kind = bridge::TrackKind::mix;
  std::uint64_t frame_count = 0;
  std::vector<WaveformBin> bins;
  bool operator==(const TrackWaveform&) const = default;
};

// What a waveform was made from: a new revision, length or track list is new content.
struct WaveformKey {
  struct Track {
    std::string kind;
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    bool operator==(const Track&) const = default;
  };
  std::string id;
  std::uint64_t revision = 0;
  std::uint64_t frames = 0;
  std::vector<Track> tracks;
  bool operator==(const WaveformKey&) const = default;

  // Every saved track but the mix, in stored order; the first saved track alone when only a mix
  // is there.
  static std::vector<bridge::SavedTrack> drawable_tracks(const bridge::RecordingSnapshot& recording);
  static WaveformKey of(const bridge::RecordingSnapshot& recording);
};

// Folds decoded buffers into min(total frames, 4096) bins. Constant work per sample, no
// allocation after construction.
class WaveformAccumulator {
 public:
  explicit WaveformAccumulator(std::uint64_t total_frames);

  // `samples` interleaved with `channels` channels at `rate` frames a second, its first frame at
  // `start_frame` of the 48 kHz timeline.
  void add(std::span<const float> samples, std::uint16_t channels, double rate,
           std::int64_t start_frame);
  // A buffer's start on the 48 kHz timeline; none for a time that is not finite or too large.
  static std::optional<std::int64_t> start_frame(double seconds);

  std::vector<WaveformBin> take() { return std::move(bins_); }

 private:
  std::uint64_t total_;
  std::vector<WaveformBin> bins_;
};

// Stops a read from any thread. The read checks the flag between its steps and for every
// buffer, and registers the input it decodes from, which a cancel stops even while the read
// waits inside it for bytes.
class ReadControl {
 public:
  // Sets the flag, then stops the registered input. Both under the lock, as attach runs, so an
  // input is either registered before (and stopped here) or refused after: none escapes.
  void cancel();
  bool is_cancelled() const { return cancelled_.load(); }
  const std::atomic<bool>& flag() const { return cancelled_; }
  // Registers the read's input, replacing an earlier one; false, registering nothing, once
  // cancelled.
  bool attach(std::shared_ptr<platform::media::StoppableInput> input);
  // Lets the registered input go; a cancelled control stays cancelled.
  void clear();

 private:
  std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<platform::media::StoppableInput> input_;  // guarded by mutex_
};

using WaveformLanes = std::vector<TrackWaveform>;

class WaveformReading {
 public:
  virtual ~WaveformReading() = default;
  // One lane per drawable track, in order; a cancel ends in Cancelled.
  virtual QCoro::Task<Async<WaveformLanes>> read(bridge::RecordingSnapshot recording,
                                                std::shared_ptr<ReadControl> control) = 0;
  // The media source is going away: a read under way ends without reaching it again.
  virtual void detach() {}
};

// Decodes one track file into its lane, on the calling thread. A packet the decoder refuses draws
// as silence in its place and the rest of the track at its own times. A file without audio, or
// one of which nothing decodes, fails with a CaptureError holding the decoder's text (empty
// without audio); the model shows it under "workspace.waveformFailed".
CaptureResult<TrackWaveform> read_track_waveform(const std::string& path, bridge::TrackKind kind,
                                                 std::uint64_t frames, ReadControl& control);

// Leases each drawable track from the engine, one at a time, and decodes it on a worker thread.
class WaveformLoader final : public WaveformReading {
 public:
  explicit WaveformLoader(bridge::MediaLeaseProviding* media) : media_(media) {}
  QCoro::Task<Async<WaveformLanes>> read(bridge::RecordingSnapshot recording,
                                        std::shared_ptr<ReadControl> control) override;
  void detach() override { media_ = nullptr; }

 private:
  bridge::MediaLeaseProviding* media_;
};

// Drawing one lane: one vertical segment per 3-point column of a canvas `width` x `height`, each
// covering the bins that fall in the column, at least 1 point tall around the middle line.
// Nothing for no bins or a width that is not a usable number.
struct WaveformSegment {
  double x = 0;
  double top = 0;
  double bottom = 0;
  bool operator==(const WaveformSegment&) const = default;
};
std::vector<WaveformSegment> waveform_segments(std::span<const WaveformBin> bins, double width,
                                               double height);
// The playhead's x on a canvas `width` wide; none without a position or a length.
std::optional<double> playhead_x(std::optional<double> position, double duration, double width);

}  // namespace pellix::app
