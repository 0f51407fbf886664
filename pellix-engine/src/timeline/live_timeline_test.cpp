#include "timeline/live_timeline.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <numbers>

#include "storage/recording_edit.h"

namespace pellix::timeline {
namespace {

using records::AudioSource;

// A chunk of `frames` frames from `start_ns`; sample(frame, channel) gives its samples.
domain::AudioChunk chunk(AudioSource source, std::uint64_t epoch, std::uint64_t start_ns,
                         std::uint32_t rate, std::uint64_t frames,
                         const std::function<float(std::uint64_t, std::size_t)>& sample =
                             [](std::uint64_t, std::size_t) { return 0.25f; }) {
  domain::AudioChunk c;
  c.recording_id = "rec";
  c.source = source;
  c.epoch = epoch;
  c.start_time_ns = start_ns;
  c.sample_rate = rate;
  c.channels = source == AudioSource::Microphone ? 1 : 2;
  // Written in place: the drift test builds a minute of two sources, and a push_back per byte of
  // the unoptimised test code took two thirds of its time.
  c.pcm_f32_le.resize(frames * c.channels * sizeof(float));
  std::uint8_t* out = c.pcm_f32_le.data();
  for (std::uint64_t f = 0; f < frames; ++f) {
    for (std::size_t ch = 0; ch < c.channels; ++ch) {
      const auto bits = std::bit_cast<std::uint32_t>(sample(f, ch));
      for (int i = 0; i < 4; ++i) *out++ = static_cast<std::uint8_t>(bits >> (8 * i));
    }
  }
  return c;
}

std::string failure_of(const std::expected<void, engine::EngineError>& result) {
  return result ? "<ok>" : result.error().text();
}

TEST(LiveTimeline, ChunksMustFollowEachOtherWithinTwoMilliseconds) {
  struct Case {
    std::uint64_t second_start_ns;
    std::string_view failure;
  };
  const std::string gap = "Audio input interrupted: " + std::string(kTimeGapText);
  const Case kCases[] = {
      {100'000'000, "<ok>"},     {102'000'000, "<ok>"}, {98'000'000, "<ok>"},
      {102'000'001, gap},        {97'999'999, gap},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.second_start_ns);
    Timeline timeline;
    ASSERT_TRUE(timeline.push(chunk(AudioSource::Microphone, 1, 0, 44100, 4410)));
    EXPECT_EQ(failure_of(timeline.push(chunk(AudioSource::Microphone, 1, c.second_start_ns, 44100,
                                             4410))),
              c.failure);
  }
}

TEST(LiveTimeline, RefusesFormatChangesAndBadChunksWithinAnEpoch) {
  Timeline timeline;
  ASSERT_TRUE(timeline.push(chunk(AudioSource::SystemAudio, 1, 0, 48000, 480)));
  EXPECT_EQ(failure_of(timeline.push(chunk(AudioSource::SystemAudio, 1, 10'000'000, 44100, 441))),
            "Invalid input: Format changed without a new source epoch");
  // A new epoch may change the format and start anywhere.
  EXPECT_EQ(failure_of(timeline.push(chunk(AudioSource::SystemAudio, 2, 5'000'000'000, 44100, 441))),
            "<ok>");
  auto bad = chunk(AudioSource::Microphone, 1, 0, 48000, 10);
  bad.pcm_f32_le.pop_back();
  EXPECT_EQ(failure_of(timeline.push(bad)), "Invalid input: Incomplete PCM frame");
}

TEST(LiveTimeline, AnEpochStartsOnItsFirstFrameAndFlushEndsOnItsLast) {
  // An impulse at input frame 100 of a 48 kHz chunk that starts at frame 4800 (100 ms).
  for (const std::uint32_t rate : {48000u, 44100u, 16000u}) {
    SCOPED_TRACE(rate);
    Timeline timeline;
    const std::uint64_t frames = rate / 10;
    const std::uint64_t impulse = rate / 480;  // about 100 output frames in
    ASSERT_TRUE(timeline.push(chunk(AudioSource::Microphone, 1, 100'000'000, rate, frames,
                                    [&](std::uint64_t f, std::size_t) {
                                      return f == impulse ? 1.0f : 0.0f;
                                    })));
    ASSERT_TRUE(timeline.flush_source(AudioSource::Microphone));
    const SourceTimeline& mic = timeline.source(AudioSource::Microphone);
    EXPECT_EQ(mic.status, SourceStatus::idle);
    EXPECT_EQ(mic.end_position, 9600u);
    EXPECT_EQ(mic.write_position, 9600u);
    ASSERT_FALSE(mic.output.empty());
    EXPECT_EQ(mic.output.front().start, 4800u);
    EXPECT_EQ(mic.output.back().end(), 9600u);

    const AlignedAudio audio = timeline.take(9600);
    ASSERT_EQ(audio.microphone.size(), 9600u);
    std::size_t peak = 0;
    for (std::size_t i = 0; i < audio.microphone.size(); ++i) {
      if (audio.microphone[i] > audio.microphone[peak]) peak = i;
    }
    // The impulse's own frame on the timeline: 4800 + 91 × 48000 / 44100 = 4899.05 at 44.1 kHz.
    EXPECT_EQ(peak, 4800 + std::llround(static_cast<double>(impulse) * 48000.0 / rate));
    EXPECT_TRUE(timeline.source(AudioSource::Microphone).output.empty());
  }
}

TEST(LiveTimeline, TakeFillsGapsAndMissingSourcesWithSilence) {
  Timeline timeline;
  // 50 ms of microphone at 48 kHz from frame 480.
  ASSERT_TRUE(timeline.push(chunk(AudioSource::Microphone, 1, 10'000'000, 48000, 2400)));
  ASSERT_TRUE(timeline.flush_all());
  const AlignedAudio first = timeline.take(1000);
  EXPECT_EQ(first.start, 0u);
  ASSERT_EQ(first.microphone.size(), 1000u);
  ASSERT_EQ(first.system.size(), 2000u);
  EXPECT_EQ(first.microphone[479], 0.0f);
  EXPECT_NEAR(first.microphone[900], 0.25f, 1e-5);
  for (const float s : first.system) ASSERT_EQ(s, 0.0f);

  const AlignedAudio rest = timeline.take(4000);
  EXPECT_EQ(rest.start, 1000u);
  // The last frame of the source still carries it (softened by the band limit); the next one is
  // past its end position.
  EXPECT_GT(rest.microphone[2879 - 1000], 0.2f);
  EXPECT_EQ(rest.microphone[2880 - 1000], 0.0f);
  EXPECT_EQ(timeline.read_position(), 4000u);
  // Behind the read position nothing is taken and nothing moves.
  const AlignedAudio none = timeline.take(10);
  EXPECT_TRUE(none.microphone.empty());
  EXPECT_EQ(none.start, 4000u);
  EXPECT_EQ(timeline.read_position(), 4000u);
}

TEST(LiveTimeline, SystemChannelsStayInterleaved) {
  Timeline timeline;
  ASSERT_TRUE(timeline.push(chunk(AudioSource::SystemAudio, 1, 0, 48000, 4800,
                                  [](std::uint64_t, std::size_t ch) {
                                    return ch == 0 ? 0.5f : -0.5f;
                                  })));
  ASSERT_TRUE(timeline.flush_all());
  const AlignedAudio audio = timeline.take(4800);
  EXPECT_NEAR(audio.system[2 * 2000], 0.5f, 1e-5);
  EXPECT_NEAR(audio.system[2 * 2000 + 1], -0.5f, 1e-5);
  EXPECT_EQ(audio.microphone[2000], 0.0f);
}

TEST(LiveTimeline, ASourceMoreThanFiveSecondsAheadStopsTheRecording) {
  Timeline timeline;
  std::string failure = "<ok>";
  std::uint64_t pushed = 0;
  for (; pushed < 60 && failure == "<ok>"; ++pushed) {
    failure = failure_of(
        timeline.push(chunk(AudioSource::Microphone, 1, pushed * 100'000'000, 48000, 4800)));
  }
  EXPECT_EQ(failure, "Audio input interrupted: " + std::string(kClockDriftText));
  EXPECT_EQ(pushed, 51u);  // 5.1 s queued, less the converter's 64-frame lag
}

// A device that runs fast or slow against its nominal rate: every chunk of 10 ms of nominal
// frames arrives after 10 ms × skew of recording time.
struct Device {
  AudioSource source;
  std::uint32_t rate;
  double skew;
};

TEST(LiveTimeline, DriftControlKeepsSkewedSourcesOnTheClock) {
  const Device kDevices[] = {{AudioSource::Microphone, 44100, 0.9995},
                             {AudioSource::SystemAudio, 48000, 1.0008}};
  Timeline timeline;
  const std::uint64_t chunks = 6000;  // 60 s
  double worst_late = 0.0;
  for (std::uint64_t k = 0; k < chunks; ++k) {
    for (const Device& d : kDevices) {
      const std::uint64_t frames = d.rate / 100;
      const auto start = static_cast<std::uint64_t>(std::llround(1e7 * d.skew * static_cast<double>(k)));
      ASSERT_TRUE(timeline.push(chunk(d.source, 1, start, d.rate, frames,
                                      [&](std::uint64_t f, std::size_t) {
                                        // One click per second of the device's own time.
                                        return (k * frames + f) % d.rate == 0 ? 1.0f : 0.0f;
                                      })))
          << k;
      const SourceTimeline& s = timeline.source(d.source);
      const double error =
          static_cast<double>(storage::frame_at_ns(s.expected_time_ns)) -
          (static_cast<double>(s.write_position) +
           s.resampler->ratio() * static_cast<double>(s.queued_frames()) + s.resampler->delay());
      if (k > 3000) worst_late = std::max(worst_late, std::abs(error));
      EXPECT_LT(std::abs(error), 48.0) << k;  // never more than 1 ms off
    }
    if (k >= 20) timeline.take(k * 480 - 9600);
  }
  // Once settled, each source sits within two frames of the clock.
  EXPECT_LT(worst_late, 2.0);
}

TEST(LiveTimeline, NoCorrectionDuringTheFirstSecondOfAnEpoch) {
  Timeline timeline;
  const double nominal = 48000.0 / 44100.0;
  // Chunks that arrive 1 % late: the clock says the device is slow.
  for (std::uint64_t k = 0; k < 150; ++k) {
    ASSERT_TRUE(timeline.push(chunk(AudioSource::Microphone, 1, k * 10'100'000, 44100, 441)));
    if (k * 10'100'000 <= 1'000'000'000) {
      EXPECT_EQ(timeline.source(AudioSource::Microphone).resampler->target_ratio(), nominal) << k;
    }
  }
  const double target = timeline.source(AudioSource::Microphone).resampler->target_ratio();
  EXPECT_GT(target, nominal);
  EXPECT_LE(target, 1.0019 * nominal);
}

}  // namespace
}  // namespace pellix::timeline
