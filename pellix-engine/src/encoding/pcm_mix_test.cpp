/*
 * Checks mix_pcm byte for byte: which samples each track takes, what replaces samples out of
 * range, and what empty or short blocks give. Comparing bytes rather than floats means that a
 * change in rounding, in channel order or in the sign of a zero fails a test.
 */
#include "encoding/pcm_mix.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "core/domain/audio_chunk.h"

namespace pellix::encoding {
namespace {

using records::TrackKind;

std::vector<std::uint8_t> bytes_of(std::initializer_list<float> samples) {
  std::vector<std::uint8_t> out;
  for (const float s : samples) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &s, 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return out;
}

TEST(PcmMix, EachTrackTakesItsSamples) {
  // The mix bytes are spelled out by hand: left is 0.25 + 0.5 = 0.75 (0x3F400000), right is 0.25 -
  // 0.5 = -0.25 (0xBE800000).
  const journal::PcmBlock block{{0.5f}, {1.0f, -1.0f}, 0};
  EXPECT_EQ(mix_pcm(block, TrackKind::Mix).value(),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x40, 0x3F, 0x00, 0x00, 0x80, 0xBE}));
  EXPECT_EQ(mix_pcm(block, TrackKind::Microphone).value(),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x3F}));
  EXPECT_EQ(mix_pcm(block, TrackKind::SystemAudio).value(), bytes_of({1.0f, -1.0f}));

  const float big = domain::kMaxSampleMagnitude;
  // With n = 3 the seventh system sample, 9.0, lies past 2n = 6 and must not reach a result.
  const journal::PcmBlock frames{{0.25f, -1.0f, big}, {0.75f, 0.0f, 1.0f, -1.0f, big, big, 9.0f},
                                 48000};
  struct Case {
    TrackKind kind;
    std::vector<std::uint8_t> expected;
  };
  const Case kCases[] = {
      {TrackKind::Microphone, bytes_of({0.25f, -1.0f, big})},
      // Only the first 2n system samples belong to the block.
      {TrackKind::SystemAudio, bytes_of({0.75f, 0.0f, 1.0f, -1.0f, big, big})},
      {TrackKind::Mix, bytes_of({0.5f, 0.125f, 0.0f, -1.0f, big, big})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(mix_pcm(frames, c.kind).value(), c.expected);
  }
}

// A journal from before chunks were checked for range may hold what the encoder refuses; it
// must still save.
TEST(PcmMix, SamplesTheEncoderWouldRefuseAreBroughtIntoRange) {
  const float huge = std::numeric_limits<float>::max();
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float limit = domain::kMaxSampleMagnitude;
  // In the mix, frame 0 gives about 3.2e38 on the left, finite but clipped, and minus infinity on
  // the right, which becomes -limit. The microphone's NaN in frame 2 silences both channels.
  const journal::PcmBlock block{{3.0e38f, -huge, nan, inf},
                                {huge, -inf, 0.5f, nan, -3.0e38f, 2.0f, 1.0f, -1.0f},
                                0};
  struct Case {
    TrackKind kind;
    std::vector<std::uint8_t> expected;
  };
  const Case kCases[] = {
      {TrackKind::Microphone, bytes_of({limit, -limit, 0.0f, limit})},
      {TrackKind::SystemAudio, bytes_of({limit, -limit, 0.5f, 0.0f, -limit, 2.0f, 1.0f, -1.0f})},
      // Mixed first, then brought into range: halves of two huge samples still sum past the
      // limit, an infinity stays one and anything with a NaN in it is silence.
      {TrackKind::Mix, bytes_of({limit, -limit, -limit, 0.0f, 0.0f, 0.0f, limit, limit})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(mix_pcm(block, c.kind).value(), c.expected);
  }
}

TEST(PcmMix, EmptyAndShortBlocks) {
  for (const TrackKind kind : {TrackKind::Microphone, TrackKind::SystemAudio, TrackKind::Mix}) {
    // No microphone samples means no frames, whatever the system side holds.
    EXPECT_TRUE(mix_pcm(journal::PcmBlock{{}, {1.0f, 2.0f}, 0}, kind).value().empty());
  }
  // Two microphone samples need four system samples and there are three. The microphone track
  // never reads them, so it still yields 2 × 4 bytes.
  const journal::PcmBlock short_system{{0.5f, 0.5f}, {1.0f, 1.0f, 1.0f}, 0};
  EXPECT_EQ(mix_pcm(short_system, TrackKind::Microphone).value().size(), 8u);
  for (const TrackKind kind : {TrackKind::SystemAudio, TrackKind::Mix}) {
    EXPECT_EQ(mix_pcm(short_system, kind).error().text(),
              "Invalid input: PCM block needs two system samples per microphone sample");
  }
}

}  // namespace
}  // namespace pellix::encoding
