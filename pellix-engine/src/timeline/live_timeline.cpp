/*
 * Turns each source's timestamped chunks into 48000 Hz segments on the recording's frame axis and
 * cuts aligned ranges out of them. A pushed chunk is checked, steers its source's resampler, joins
 * the input queue and is converted in blocks of 256 frames; the segments wait in that source's
 * output until a take has passed their end. The two sources share nothing but the read position,
 * which only a take moves. Audio short of a full block stays queued until more input comes or the
 * epoch ends, so flush before the last take.
 */
#include "timeline/live_timeline.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <utility>

#include "storage/recording_edit.h"

namespace pellix::timeline {
namespace {

using engine::EngineError;
using records::AudioSource;

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

std::unexpected<EngineError> invalid_input(std::string message) {
  return std::unexpected<EngineError>(EngineError::InvalidInput{std::move(message)});
}
// For timing faults, where the chunk itself is well formed; malformed chunks and resampler
// failures go through invalid_input.
std::unexpected<EngineError> interrupted(std::string_view message) {
  return std::unexpected<EngineError>(EngineError::InputInterrupted{std::string(message)});
}

// Converted frames of one 256-frame input block: the nearest integer to 256 × 48000 / rate.
std::uint64_t block_length(std::uint32_t rate) {
  // Adding half the divisor before dividing rounds to nearest: at 44100 the exact 278.64 becomes
  // 279, at 16000 it is 768.
  constexpr std::uint64_t scaled = std::uint64_t{kBlockFrames} * kTimelineRate;
  return (2 * scaled + rate) / (2 * std::uint64_t{rate});
}

float sample_at(const std::uint8_t* bytes) {
  // Built byte by byte, so neither the host's byte order nor the buffer's alignment matters.
  const std::uint32_t bits = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                             std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  return std::bit_cast<float>(bits);
}

}  // namespace

std::uint64_t chunk_end_frame(std::uint64_t start_ns, std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0) return storage::frame_at_ns(start_ns);
  using Wide = unsigned __int128;
  // Everything is multiplied out before the single division, so only one rounding happens. 4410
  // frames at 44100 from 100 ms end at 0.2 s, frame 9600. The largest inputs stay below 2^113, so
  // the product cannot overflow.
  const Wide end = (static_cast<Wide>(start_ns) * rate + static_cast<Wide>(frames) * kNanosPerSecond) *
                   kTimelineRate / (static_cast<Wide>(rate) * kNanosPerSecond);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return end > kMax ? kMax : static_cast<std::uint64_t>(end);
}

std::expected<void, EngineError> Timeline::push(const domain::AudioChunk& chunk) {
  const auto counted = chunk.frame_count();
  if (!counted) return invalid_input(std::string(counted.error()));
  const std::uint64_t frames = *counted;
  SourceTimeline& timeline = state(chunk.source);
  const std::uint64_t start = chunk.start_time_ns;

  bool same_epoch = false;
  // An idle source takes any chunk as a new epoch, even one that repeats the number of the epoch
  // just flushed.
  if (timeline.status != SourceStatus::idle && chunk.epoch == timeline.epoch) {
    if (chunk.sample_rate != timeline.sample_rate || chunk.channels != timeline.channels) {
      return invalid_input(std::string(kFormatChangedText));
    }
    if (timeline.status == SourceStatus::timed) {
      // The larger time comes first because the values are unsigned. With 100 ms expected, a start
      // at 102,000,000 ns passes and 102,000,001 is refused.
      const std::uint64_t off = start > timeline.expected_time_ns
                                    ? start - timeline.expected_time_ns
                                    : timeline.expected_time_ns - start;
      if (off > kMaxGapNs) return interrupted(kTimeGapText);
    }
    same_epoch = true;
  } else if (timeline.status != SourceStatus::idle) {
    // The old epoch must be drained before the block below replaces its resampler, channel count
    // and end position. Going idle first leaves the source ended even if the drain fails.
    timeline.status = SourceStatus::idle;
    if (auto drained = drain_into_output(timeline, true); !drained) return drained;
  }

  if (!same_epoch) {
    // Created before any field is overwritten: on failure the source is idle and the next chunk
    // starts afresh.
    auto resampler = SincResampler::create(
        static_cast<double>(kTimelineRate) / static_cast<double>(chunk.sample_rate),
        chunk.channels);
    if (!resampler) return invalid_input(std::move(resampler.error()));
    timeline.resampler = std::move(*resampler);
    timeline.epoch = chunk.epoch;
    timeline.channels = chunk.channels;
    timeline.sample_rate = chunk.sample_rate;
    timeline.base_time_ns = start;
    timeline.consumed = 0;
    timeline.write_position = timeline.end_position = storage::frame_at_ns(start);
    // The write position starts at the epoch's first frame, so the resampler's lead-in of one
    // converted block is discarded; kept, it would lay all audio that much too late, 256 frames at
    // 48000.
    timeline.skip = block_length(chunk.sample_rate);
    // Drops leftover input and padding of the previous epoch. Its finished segments stay in the
    // output for take.
    timeline.input.assign(chunk.channels, {});
    timeline.input_offset = 0;
    timeline.converted.assign(chunk.channels, {});
    for (auto& channel : timeline.converted) {
      channel.reserve(timeline.resampler->max_frames_per_block());
    }
    timeline.status = SourceStatus::running;
  }

  SincResampler& resampler = *timeline.resampler;
  if (start > timeline.base_time_ns && start - timeline.base_time_ns > kDriftSettleNs &&
      timeline.consumed > 0) {
    // Follow the rate the device actually delivers, then steer towards the frame its
    // timestamps name; both bounded so the pitch never moves audibly.
    const double nominal = resampler.nominal_ratio();
    const double elapsed = static_cast<double>(start - timeline.base_time_ns);
    // Output frames per input frame as measured so far. This chunk is not yet in `consumed`, so
    // both figures cover the span up to its start. Chunks of 441 frames at 44100 arriving every
    // 10.1 ms measure 1 % above nominal and are held to 0.1 %.
    const double clock = std::clamp(
        static_cast<double>(kTimelineRate) * elapsed /
            (static_cast<double>(timeline.consumed) * static_cast<double>(kNanosPerSecond)),
        0.999 * nominal, 1.001 * nominal);
    // The frame this chunk's timestamp names, less the frame where its first sample would land
    // behind the queued input. Positive means the audio lags, and a higher ratio yields more
    // frames to catch up. It has to be computed before the chunk is queued.
    const double error =
        static_cast<double>(storage::frame_at_ns(start)) -
        (static_cast<double>(timeline.write_position) +
         clock * static_cast<double>(timeline.queued_frames()) + resampler.delay());
    // Spreads the error over ten seconds of input: 48 frames at 48000 add 0.0001 to the ratio,
    // which makes 48 extra frames in 480,000.
    const double correction =
        std::clamp(error / (static_cast<double>(timeline.sample_rate) * 10.0), -0.0005 * nominal,
                   0.0005 * nominal);
    const double target = std::clamp(clock + correction, 0.9981 * nominal, 1.0019 * nominal);
    if (auto set = resampler.set_ratio(target); !set) return invalid_input(std::move(set.error()));
  }

  const std::size_t channels = timeline.channels;
  const std::uint8_t* bytes = chunk.pcm_f32_le.data();
  // Splits the interleaved samples into one queue per channel. In stereo, frame 3 of channel 1
  // starts at byte 4 × (2 × 3 + 1) = 28.
  for (std::size_t c = 0; c < channels; ++c) {
    std::vector<float>& queue = timeline.input[c];
    const std::size_t at = queue.size();
    queue.resize(at + frames);
    float* to = queue.data() + at;
    const std::uint8_t* from = bytes + 4 * c;
    for (std::uint64_t i = 0; i < frames; ++i) to[i] = sample_at(from + 4 * channels * i);
  }
  timeline.consumed += frames;
  timeline.status = SourceStatus::timed;
  // Restarts from each chunk's own timestamp, so small deviations within the allowed gap do not
  // add up to a refusal; the steering above absorbs them.
  timeline.expected_time_ns = start + frames * kNanosPerSecond / chunk.sample_rate;
  // From the epoch's start and every frame since, not from this chunk's start: the converted
  // audio is laid end to end from there, and its end must not lose a frame to rounding.
  timeline.end_position =
      chunk_end_frame(timeline.base_time_ns, timeline.consumed, timeline.sample_rate);

  if (auto drained = drain_into_output(timeline, false); !drained) return drained;
  // Checked after conversion, so the chunk that crosses the limit is already in the output when
  // the failure is returned.
  if (timeline.output_frames > kMaxQueuedFrames) return interrupted(kClockDriftText);
  return {};
}

std::expected<void, EngineError> Timeline::drain_into_output(SourceTimeline& timeline,
                                                             bool final) {
  // The source is found from the element's address, so `timeline` must refer into `sources_`,
  // never to a copy.
  const std::size_t index = static_cast<std::size_t>(&timeline - sources_.data());
  auto segments = drain(static_cast<AudioSource>(index), final);
  if (!segments) return std::unexpected(std::move(segments.error()));
  for (Segment& segment : *segments) {
    // Counted before the move, which empties the segment.
    timeline.output_frames += segment.frames();
    timeline.output.push_back(std::move(segment));
  }
  return {};
}

// Advances the source's queue and write position, but the returned segments are not counted in
// `output_frames`; drain_into_output does that.
std::expected<std::vector<Segment>, EngineError> Timeline::drain(AudioSource source, bool final) {
  SourceTimeline& timeline = state(source);
  std::vector<Segment> segments;
  if (!timeline.resampler) return segments;
  SincResampler& resampler = *timeline.resampler;
  const std::size_t channels = timeline.channels;
  std::array<const float*, kMaxResamplerChannels> block{};
  auto& converted = timeline.converted;
  int padded = 0;
  while (true) {
    if (timeline.queued_frames() < kBlockFrames) {
      if (!final || padded == kMaxPaddedBlocks ||
          timeline.write_position >= timeline.end_position) {
        break;
      }
      // Fills the remainder up to one block with silence: 58 frames left get 198 zeros. This may
      // reallocate the queues, so the block pointers are taken afterwards.
      for (auto& queue : timeline.input) queue.resize(timeline.input_offset + kBlockFrames, 0.0f);
      ++padded;
    }
    for (std::size_t c = 0; c < channels; ++c) {
      block[c] = timeline.input[c].data() + timeline.input_offset;
      converted[c].clear();
    }
    auto produced = resampler.process({block.data(), channels}, converted);
    if (!produced) return invalid_input(std::move(produced.error()));
    timeline.input_offset += kBlockFrames;

    // If a block yields fewer frames than are to be skipped, the rest of the skip carries over to
    // the next block.
    std::uint64_t first = std::min<std::uint64_t>(timeline.skip, *produced);
    timeline.skip -= first;
    std::uint64_t last = *produced;
    if (final) {
      // Cuts off what the padding produced beyond the epoch's end. The comparison keeps the
      // unsigned difference from wrapping once the write position has reached or passed that end.
      const std::uint64_t room = timeline.end_position > timeline.write_position
                                     ? timeline.end_position - timeline.write_position
                                     : 0;
      last = std::min(last, first + room);
    }
    if (last > first) {
      Segment segment{timeline.write_position, std::vector<std::vector<float>>(channels)};
      for (std::size_t c = 0; c < channels; ++c) {
        segment.channels[c].assign(converted[c].begin() + static_cast<std::ptrdiff_t>(first),
                                   converted[c].begin() + static_cast<std::ptrdiff_t>(last));
      }
      // Moves by the kept frames alone, so an epoch's segments join without gaps.
      timeline.write_position += last - first;
      segments.push_back(std::move(segment));
    }
  }
  // Spent input is dropped once it outweighs what is left, so the queues stay short without
  // moving samples on every block.
  if (timeline.input_offset > 0 && timeline.input_offset >= timeline.queued_frames()) {
    for (auto& queue : timeline.input) {
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(timeline.input_offset));
    }
    timeline.input_offset = 0;
  }
  return segments;
}

std::expected<void, EngineError> Timeline::flush_source(AudioSource source) {
  SourceTimeline& timeline = state(source);
  if (timeline.status == SourceStatus::idle) return {};
  // Set before draining, so the source counts as ended even if the conversion fails.
  timeline.status = SourceStatus::idle;
  return drain_into_output(timeline, true);
}

std::expected<void, EngineError> Timeline::flush_all() {
  // If this fails, the system source is not flushed and keeps its state.
  if (auto flushed = flush_source(AudioSource::Microphone); !flushed) return flushed;
  return flush_source(AudioSource::SystemAudio);
}

std::uint64_t Timeline::converted_until(std::uint64_t clock) const {
  // A chunk may start this far from where the previous one ended, and the clock follows the
  // chunks' own times.
  static const std::uint64_t kSlack = storage::frame_at_ns(kMaxGapNs);
  std::uint64_t until = clock;
  for (const SourceTimeline& timeline : sources_) {
    if (timeline.status == SourceStatus::idle) continue;
    // The slack is 96 frames. At clock 10000 a source ending at 9904 still holds the result back
    // to its write position; one ending at 9903 does not.
    if (timeline.end_position + kSlack < clock) continue;
    until = std::min(until, timeline.write_position);
  }
  return until;
}

AlignedAudio Timeline::take(std::uint64_t until) {
  AlignedAudio out;
  out.start = read_position_;
  if (until <= read_position_) return out;
  const std::uint64_t from = read_position_;
  const std::uint64_t n = until - from;
  // Prefilled with silence; the loops below overwrite only the frames that segments cover.
  out.microphone.assign(n, 0.0f);
  out.system.assign(2 * n, 0.0f);
  for (std::size_t s = 0; s < sources_.size(); ++s) {
    SourceTimeline& timeline = sources_[s];
    std::vector<float>& target = s == 0 ? out.microphone : out.system;
    const std::size_t width = s == 0 ? 1 : 2;
    for (const Segment& segment : timeline.output) {
      // A segment outside the range gives lo >= hi and copies nothing. Frames before the read
      // position are left out, and where segments overlap the later one in the queue wins.
      const std::uint64_t lo = std::max(segment.start, from);
      const std::uint64_t hi = std::min(segment.end(), until);
      // A source's channels beyond the track's are dropped; a mono system source fills both.
      for (std::uint64_t f = lo; f < hi; ++f) {
        for (std::size_t c = 0; c < width; ++c) {
          const auto& channel = segment.channels[std::min(c, segment.channels.size() - 1)];
          target[(f - from) * width + c] = channel[f - segment.start];
        }
      }
    }
    // A new epoch may start before the old one ended, so every segment is looked at.
    std::erase_if(timeline.output, [&](const Segment& segment) {
      // A segment reaching past `until` stays whole, and still counts whole, so the next take can
      // copy its remaining frames.
      if (segment.end() > until) return false;
      timeline.output_frames -= segment.frames();
      return true;
    });
  }
  read_position_ = until;
  return out;
}

}  // namespace pellix::timeline
