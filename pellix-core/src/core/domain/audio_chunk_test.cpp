/*
 * Runs the PCM chunk check and the choice of output tracks over tables of cases. Small helpers
 * build the little-endian sample bytes and wrap them in a chunk; each row then goes through
 * frame_count() and is compared with either a frame count or an error text. Rows sit on both sides
 * of each limit, and some break two rules to pin which one is reported.
 */
#include "core/domain/audio_chunk.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace pellix::domain {
namespace {

using records::AudioSource;
using records::TrackKind;

// Counts samples, not frames: 4410 stereo frames need samples(8820). The lowest byte goes first
// whatever the host's byte order, so 0.25f, bits 0x3E800000, becomes 00 00 80 3E.
std::vector<std::uint8_t> samples(std::size_t count, float value = 0.25f) {
  std::vector<std::uint8_t> bytes(count * 4);
  const auto bits = std::bit_cast<std::uint32_t>(value);
  for (std::size_t i = 0; i < count; ++i) {
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return bytes;
}

// Works on its own copy of the bytes. The index counts samples across channels, so index 3 in
// stereo is the second channel of the second frame; it must lie inside the buffer, as nothing
// checks it.
std::vector<std::uint8_t> with_sample(std::vector<std::uint8_t> bytes, std::size_t index,
                                      float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  for (int b = 0; b < 4; ++b) bytes[index * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  return bytes;
}

// The values are given by position, so they must follow the member order of AudioChunk; the two
// zeros are epoch and sequence.
AudioChunk chunk(AudioSource source, std::uint32_t rate, std::uint16_t channels,
                 std::vector<std::uint8_t> pcm, std::uint64_t start = 0) {
  return AudioChunk{"rec", source, 0, 0, start, rate, channels, std::move(pcm)};
}

TEST(AudioChunkCheck, AppliesTheRulesInOrder) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const auto mic = AudioSource::Microphone;
  const auto sys = AudioSource::SystemAudio;
  struct Case {
    const char* name;
    AudioChunk chunk;
    // Empty means the chunk must be refused with the error below; when it is set, the error is not
    // looked at.
    std::optional<std::uint64_t> frames;
    std::string_view error;
  };
  // The length limit is (rate + 9) / 10 in whole numbers: 11025 Hz gives 11034 / 10 = 1103 frames,
  // while 22050 Hz gives 22059 / 10 = 2205, with nothing added since a tenth is already whole. The
  // stereo microphone row also holds NaN samples and the 4801 frame row is NaN throughout, yet
  // they report the format and the length, which are checked first.
  const Case kCases[] = {
      {"lowest rate", chunk(mic, 8000, 1, samples(800)), 800, {}},
      {"highest rate", chunk(mic, 192000, 1, samples(19200)), 19200, {}},
      {"rate 7999", chunk(mic, 7999, 1, samples(10)), {}, AudioChunk::kUnsupportedFormat},
      {"rate 192001", chunk(mic, 192001, 1, samples(10)), {}, AudioChunk::kUnsupportedFormat},
      {"stereo mic", chunk(mic, 48000, 2, samples(2, kNaN)), {}, AudioChunk::kUnsupportedFormat},
      {"mono system", chunk(sys, 48000, 1, samples(2)), {}, AudioChunk::kUnsupportedFormat},
      {"empty", chunk(mic, 48000, 1, {}), {}, AudioChunk::kIncompleteFrame},
      {"stereo 12 bytes", chunk(sys, 48000, 2, samples(3)), {}, AudioChunk::kIncompleteFrame},
      {"odd bytes",
       chunk(mic, 48000, 1, std::vector<std::uint8_t>(5)),
       {},
       AudioChunk::kIncompleteFrame},
      {"48k 4800", chunk(mic, 48000, 1, samples(4800)), 4800, {}},
      {"48k 4801", chunk(mic, 48000, 1, samples(4801)), {}, AudioChunk::kTooLong},
      {"44.1k 4410", chunk(sys, 44100, 2, samples(8820)), 4410, {}},
      {"44.1k 4411", chunk(sys, 44100, 2, samples(8822)), {}, AudioChunk::kTooLong},
      // A tenth of a second that is not a whole number of frames is rounded up.
      {"11.025k 1103", chunk(mic, 11025, 1, samples(1103)), 1103, {}},
      {"11.025k 1104", chunk(mic, 11025, 1, samples(1104)), {}, AudioChunk::kTooLong},
      {"22.05k 2205", chunk(sys, 22050, 2, samples(4410)), 2205, {}},
      {"22.05k 2206", chunk(sys, 22050, 2, samples(4412)), {}, AudioChunk::kTooLong},
      {"too long and NaN", chunk(mic, 48000, 1, samples(4801, kNaN)), {}, AudioChunk::kTooLong},
      {"infinity last",
       chunk(mic, 48000, 1, with_sample(samples(10), 9, kInf)),
       {},
       AudioChunk::kNonFiniteSample},
      {"minus infinity",
       chunk(mic, 48000, 1, with_sample(samples(10), 0, -kInf)),
       {},
       AudioChunk::kNonFiniteSample},
      {"NaN",
       chunk(sys, 48000, 2, with_sample(samples(10), 3, kNaN)),
       {},
       AudioChunk::kNonFiniteSample},
      {"negative zero and the largest magnitude",
       chunk(mic, 48000, 1, with_sample(samples(2, -0.0f), 1, -kMaxSampleMagnitude)),
       2,
       {}},
      // Finite but beyond anything audio is: the encoder would refuse the whole stream.
      {"just above the largest magnitude",
       chunk(mic, 48000, 1, with_sample(samples(2), 1, std::nextafter(kMaxSampleMagnitude, 1e9f))),
       {},
       AudioChunk::kSampleOutOfRange},
      {"largest float",
       chunk(sys, 48000, 2, samples(10, -std::numeric_limits<float>::max())),
       {},
       AudioChunk::kSampleOutOfRange},
      {"3e38 everywhere", chunk(mic, 48000, 1, samples(4800, 3.0e38f)), {},
       AudioChunk::kSampleOutOfRange},
      {"overflow",
       chunk(mic, 48000, 1, samples(10), std::numeric_limits<std::uint64_t>::max()),
       {},
       AudioChunk::kTimestampOverflow},
      // 480 frames at 48 kHz last exactly 10 ms.
      {"fits exactly",
       chunk(mic, 48000, 1, samples(480), std::numeric_limits<std::uint64_t>::max() - 10000000),
       480,
       {}},
      {"one ns over",
       chunk(mic, 48000, 1, samples(480), std::numeric_limits<std::uint64_t>::max() - 9999999),
       {},
       AudioChunk::kTimestampOverflow},
  };
  for (const auto& c : kCases) {
    const auto result = c.chunk.frame_count();
    if (c.frames) {
      // Must be an ASSERT, since reading the value of a failed result on the next line would be
      // undefined. The error is read only when the assertion fails, which is when there is one.
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
      EXPECT_EQ(*result, *c.frames) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

// Expects the result to depend on how many sources are listed, and on which one only when there is
// a single entry.
TEST(AudioChunkCheck, OutputTracksFollowTheUsedSources) {
  struct Case {
    std::vector<AudioSource> used;
    std::vector<TrackKind> tracks;
  };
  // Two microphone entries still give all three tracks, because entries are counted without
  // removing duplicates. The last row lists system audio first and shows that the track order
  // stays fixed.
  const Case kCases[] = {
      {{}, {}},
      {{AudioSource::SystemAudio}, {TrackKind::SystemAudio}},
      {{AudioSource::Microphone}, {TrackKind::Microphone}},
      {{AudioSource::Microphone, AudioSource::Microphone},
       {TrackKind::Microphone, TrackKind::SystemAudio, TrackKind::Mix}},
      {{AudioSource::SystemAudio, AudioSource::Microphone},
       {TrackKind::Microphone, TrackKind::SystemAudio, TrackKind::Mix}},
  };
  // Whole vectors are compared, so the order of the tracks matters as well.
  for (const auto& c : kCases) EXPECT_EQ(output_tracks(c.used), c.tracks);
}

}  // namespace
}  // namespace pellix::domain
