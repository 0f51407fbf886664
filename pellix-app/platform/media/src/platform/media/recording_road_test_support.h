#pragma once

// What the whole-road tests and the road benchmark share: the chunks and clock ticks a live UI
// sends, an independent libavformat probe of a saved track, and the process's peak memory.
// Free of GoogleTest so that the benchmark can use it too.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <fstream>
#include <functional>
#include <future>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/audio_chunk.h"
#include "engine/engine.h"
#include "recording/recording_ops.h"
#include "recording/recordings.h"
#include "platform/media/ffmpeg_util.h"
#include "records/capture_enums.h"

namespace pellix::platform::media::road {

inline constexpr std::uint64_t kEngineRate = 48000;
inline constexpr std::uint64_t kStepNs = 100'000'000;  // the longest chunk a source may send
// How far the clock ticks stay behind the audio, as the application's capture keeps them: a
// block is cut once the clock passes its end, and the frames the resampler still holds back
// (up to a block and its filter's reach) would otherwise be cut as silence every second.
inline constexpr std::uint64_t kClockLagNs = 200'000'000;

// A sine of one frequency in every channel of a source's native format.
struct Tone {
  records::AudioSource source = records::AudioSource::Microphone;
  std::uint32_t rate = 48000;
  std::uint16_t channels = 1;
  double frequency = 440;
  float amplitude = 0.5F;
};

// The two sources of the road's recordings: a 44.1 kHz microphone, so that the timeline's
// resampler runs, and 48 kHz stereo system audio.
inline constexpr Tone kMicrophoneTone{.source = records::AudioSource::Microphone,
                                      .rate = 44100,
                                      .channels = 1,
                                      .frequency = 440,
                                      .amplitude = 0.5F};
inline constexpr Tone kSystemTone{.source = records::AudioSource::SystemAudio,
                                  .rate = 48000,
                                  .channels = 2,
                                  .frequency = 1000,
                                  .amplitude = 0.4F};

// Interleaved little-endian Float32 frames [first, first + count) of the tone.
inline std::vector<std::uint8_t> tone_pcm(const Tone& tone, std::uint64_t first,
                                          std::uint64_t count) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count * tone.channels) * 4);
  const double step = 2 * std::numbers::pi * tone.frequency / tone.rate;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The phase is reduced per frame so that minutes of tone keep single-precision accuracy.
    const double cycles = static_cast<double>((first + i) % tone.rate) * step;
    const auto sample = static_cast<float>(tone.amplitude * std::sin(cycles));
    for (int c = 0; c < tone.channels; ++c, at += 4) std::memcpy(&bytes[at], &sample, 4);
  }
  return bytes;
}

// One 100 ms step of a live recording: a chunk per enabled source, then the clock tick that the
// UI sends once that stretch of wall time has passed, kClockLagNs behind the audio.
struct LiveStep {
  std::vector<domain::AudioChunk> chunks;
  std::uint64_t clock_ns = 0;
};

// The chunks a live UI sends for each enabled source, 100 ms at a time, with their sequence
// numbers and start times in the source's epoch. Each source's chunk covers exactly its own
// share of the step, so the frame counts of sources at 44.1 and 48 kHz never drift.
class LiveFeed {
 public:
  LiveFeed(std::string recording_id, const std::vector<Tone>& tones, std::uint64_t epoch = 1)
      : recording_id_(std::move(recording_id)) {
    // A tone repeats every second (its phase is taken per frame modulo the rate), so one second
    // of it is made once and chunks are cut from it: minutes of feed cost no sine per sample,
    // which the road's own work would be measured with.
    for (const Tone& tone : tones) {
      sources_.push_back(Source{tone, epoch, 0, true, tone_pcm(tone, 0, tone.rate)});
    }
  }

  LiveStep next() {
    LiveStep step;
    const std::uint64_t start_ns = steps_ * kStepNs;
    ++steps_;
    for (Source& source : sources_) {
      if (!source.on) continue;
      const Tone& tone = source.tone;
      const std::uint64_t first = start_ns * tone.rate / 1'000'000'000;
      const std::uint64_t end = steps_ * kStepNs * tone.rate / 1'000'000'000;
      step.chunks.push_back(domain::AudioChunk{.recording_id = recording_id_,
                                               .source = tone.source,
                                               .epoch = source.epoch,
                                               .sequence = source.sequence++,
                                               .start_time_ns = start_ns,
                                               .sample_rate = tone.rate,
                                               .channels = tone.channels,
                                               .pcm_f32_le = source.cut(first, end - first)});
    }
    step.clock_ns = clock_ns();
    return step;
  }

  // A new epoch of `source` from the next step: its chunks start again at sequence 0, or stop
  // while it is off.
  void begin_epoch(records::AudioSource source, std::uint64_t epoch, bool on) {
    for (Source& s : sources_) {
      if (s.tone.source != source) continue;
      s.epoch = epoch;
      s.sequence = 0;
      s.on = on;
    }
  }

  std::uint64_t elapsed_ns() const { return steps_ * kStepNs; }
  // The clock tick of the last step.
  std::uint64_t clock_ns() const {
    return elapsed_ns() > kClockLagNs ? elapsed_ns() - kClockLagNs : 0;
  }

 private:
  struct Source {
    Tone tone;
    std::uint64_t epoch;
    std::uint64_t sequence;
    bool on;
    std::vector<std::uint8_t> second;  // tone_pcm(tone, 0, tone.rate)

    // tone_pcm(tone, first, count), cut from `second`.
    std::vector<std::uint8_t> cut(std::uint64_t first, std::uint64_t count) const {
      const std::size_t frame = std::size_t{tone.channels} * 4;
      std::vector<std::uint8_t> bytes;
      bytes.reserve(static_cast<std::size_t>(count) * frame);
      while (count > 0) {
        const std::uint64_t at = first % tone.rate;
        const std::uint64_t run = std::min<std::uint64_t>(count, tone.rate - at);
        const auto from = second.begin() + static_cast<std::ptrdiff_t>(at * frame);
        bytes.insert(bytes.end(), from, from + static_cast<std::ptrdiff_t>(run * frame));
        first += run;
        count -= run;
      }
      return bytes;
    }
  };
  std::string recording_id_;
  std::vector<Source> sources_;
  std::uint64_t steps_ = 0;
};

// A saved track as libavformat sees it, without the application's own probe.
struct TrackProbe {
  AVCodecID codec = AV_CODEC_ID_NONE;
  int sample_rate = 0;
  int channels = 0;
  // The stream's presented length (edit list applied) in 48 kHz frames.
  std::uint64_t frames = 0;
};

inline std::optional<TrackProbe> probe_track(const std::string& path) {
  auto input = open_input_file(path);
  if (!input) return std::nullopt;
  const int index = av_find_best_stream(input->get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return std::nullopt;
  const AVStream* stream = (*input)->streams[index];
  TrackProbe probe{.codec = stream->codecpar->codec_id,
                   .sample_rate = stream->codecpar->sample_rate,
                   .channels = stream->codecpar->ch_layout.nb_channels};
  if (stream->duration > 0) {
    probe.frames = static_cast<std::uint64_t>(
        av_rescale_q(stream->duration, stream->time_base, {1, static_cast<int>(kEngineRate)}));
  }
  return probe;
}

// Peak resident memory of this process in KiB (VmHWM), or 0 when /proc cannot tell.
inline std::uint64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Waits until `done` holds, looking again at every event of `events` (the engine publishes one
// for each journaled block and each state change) and at least every 10 ms for what events do
// not announce. False once `limit` has passed.
template <class Predicate>
bool wait_until(events::EventSubscription& events, Predicate&& done,
                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    events.next_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs an engine operation that must be awaited from a thread outside the runtime; none when it
// has not answered within `limit`.
template <class T>
std::optional<T> await_engine(engine::Engine& engine, asio::awaitable<T> task,
                              std::chrono::milliseconds limit) {
  auto future = asio::co_spawn(engine.runtime()->executor(), std::move(task), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

inline constexpr auto kRoadLimit = std::chrono::milliseconds(120'000);

// Drives one live recording through the engine as the UI does: create, open the sources, push
// each 100 ms step and tick the clock, finish. Pushing runs far faster than real time, so it
// paces itself on what the engine reports instead of the wall clock: a second waits until the
// ingest has journaled all but the last second and the encoder is within 8 s of it, which keeps
// the input queue short of its 128 commands, the encoder short of its 30 s lag limit and the
// pushes clear of the engine's back-pressure (10 s queued beyond the encoded audio), as a
// live source is: a push that met it would sleep in 1 ms polls that no recording pays.
class RoadRecorder {
 public:
  using Result = std::expected<void, engine::EngineError>;

  explicit RoadRecorder(engine::Engine& engine) : engine_(engine), events_(engine.subscribe()) {}

  std::expected<std::string, engine::EngineError> create(std::string title) {
    auto created = engine::create_recording(engine_.state(), std::move(title));
    if (!created) return std::unexpected(created.error());
    id_ = created->id;
    return id_;
  }

  // Creates the recording and opens the tones' sources; the feed that plays them.
  std::expected<LiveFeed, engine::EngineError> start(std::string title,
                                                     const std::vector<Tone>& tones) {
    auto id = create(std::move(title));
    if (!id) return std::unexpected(id.error());
    if (auto opened = open_sources(tones); !opened) return std::unexpected(opened.error());
    return LiveFeed(*id, tones);
  }

  // Opens each source of `tones` in `epoch`, enabled and available.
  Result open_sources(const std::vector<Tone>& tones, std::uint64_t epoch = 1) {
    for (const Tone& tone : tones) {
      if (auto opened = change_source(tone.source, epoch, true, 0); !opened) return opened;
    }
    return {};
  }

  // Begins epoch `epoch` of `source` at `at_ns`, on (enabled and available) or off.
  Result change_source(records::AudioSource source, std::uint64_t epoch, bool on,
                       std::uint64_t at_ns) {
    return engine::set_source(state(), id_,
                              records::SourceState{.source = source,
                                                   .enabled = on,
                                                   .available = on,
                                                   .epoch = epoch,
                                                   .device_uid = "test",
                                                   .device_name = "Test"},
                              at_ns);
  }

  // Pushes one step and ticks the clock to its end. A command refused for back-pressure goes
  // again once the engine has moved on, as push_audio asks of its callers: on a starved machine the
  // encoder can fall behind the pacing below.
  Result push_step(const LiveStep& step) {
    for (const auto& chunk : step.chunks) {
      if (auto pushed = resend_while_full([&] { return engine::push_audio(state(), chunk); });
          !pushed) {
        return pushed;
      }
    }
    return resend_while_full([&] { return engine::advance_clock(state(), id_, step.clock_ns); });
  }

  // Feeds `seconds` of the feed, paced as described above. `journaled` is told each time the
  // stored duration grows.
  Result feed(LiveFeed& feed, std::uint64_t seconds,
              const std::function<void(std::uint64_t)>& journaled = {}) {
    for (std::uint64_t s = 0; s < seconds; ++s) {
      if (auto paced = pace(feed.clock_ns(), journaled); !paced) return paced;
      for (int i = 0; i < 10; ++i) {
        if (auto pushed = push_step(feed.next()); !pushed) return pushed;
        note_journaled(journaled);
      }
    }
    return {};
  }

  // Ends the input at `end_ns` and waits for the save that follows it.
  std::expected<records::RecordingSnapshot, engine::EngineError> finish(std::uint64_t end_ns) {
    auto finished =
        await_engine(engine_, engine::finish_input(engine_.state(), id_, end_ns), kRoadLimit);
    if (!finished) return std::unexpected(engine::EngineError::InvalidState{"finish hung"});
    if (!*finished) return std::unexpected(finished->error());
    return settled();
  }

  // The recording once it is Ready or Failed.
  std::expected<records::RecordingSnapshot, engine::EngineError> settled() {
    std::optional<records::RecordingSnapshot> last;
    const bool done = wait_until(
        events_,
        [&] {
          auto snapshot = engine_.recording(id_);
          if (!snapshot) return false;
          last = *snapshot;
          return last->state == records::RecordingState::Ready ||
                 last->state == records::RecordingState::Failed;
        },
        kRoadLimit);
    if (!done) return std::unexpected(engine::EngineError::InvalidState{"save never settled"});
    return *last;
  }

  const std::string& id() const { return id_; }
  events::EventSubscription& events() { return events_; }

 private:
  // What the ingest has journaled is read from the input itself: the recording's stored
  // duration is not what a crash must preserve, the journal is.
  Result pace(std::uint64_t clock_ns, const std::function<void(std::uint64_t)>& journaled) {
    const std::uint64_t clock = clock_ns * kEngineRate / 1'000'000'000;
    const std::uint64_t want_journaled = clock > kEngineRate ? clock - kEngineRate : 0;
    const std::uint64_t want_encoded = clock > 8 * kEngineRate ? clock - 8 * kEngineRate : 0;
    if (!input_) {
      auto input = engine::recording_input(state(), id_);
      if (!input) return std::unexpected(input.error());
      input_ = *input;
    }
    std::optional<engine::EngineError> stopped;
    const bool caught_up = wait_until(
        events_,
        [&] {
          auto snapshot = engine_.recording(id_);
          if (!snapshot || snapshot->state != records::RecordingState::Recording) {
            stopped = snapshot ? engine::EngineError(engine::EngineError::InputInterrupted{
                                     snapshot->error.value_or("the recording stopped")})
                               : snapshot.error();
            return true;
          }
          note_journaled(journaled);
          return reported_ >= want_journaled &&
                 input_->encoded_end_frame.load(std::memory_order_acquire) >= want_encoded;
        },
        kRoadLimit);
    if (stopped) return std::unexpected(*stopped);
    if (!caught_up) return std::unexpected(engine::EngineError::InvalidState{"ingest stalled"});
    return {};
  }

  template <class Send>
  Result resend_while_full(Send&& send) {
    const engine::EngineError full(
        engine::EngineError::InvalidState{std::string(recording::kQueueFullText)});
    auto sent = send();
    const auto deadline = std::chrono::steady_clock::now() + kRoadLimit;
    while (!sent && sent.error() == full && std::chrono::steady_clock::now() < deadline) {
      events_.next_for(std::chrono::milliseconds(10));
      sent = send();
    }
    if (!sent) return std::unexpected(sent.error());
    return {};
  }

  // Tells `journaled` when the ingest's journaled end has moved since it was last told.
  void note_journaled(const std::function<void(std::uint64_t)>& journaled) {
    if (!input_) return;
    const std::uint64_t frames = input_->ingested_end_frame.load(std::memory_order_acquire);
    if (frames <= reported_) return;
    reported_ = frames;
    if (journaled) journaled(reported_);
  }

  engine::EngineState& state() { return *engine_.state(); }

  engine::Engine& engine_;
  events::EventSubscription events_;
  std::string id_;
  std::shared_ptr<recording::RecordingInput> input_;
  std::uint64_t reported_ = 0;
};

}  // namespace pellix::platform::media::road
