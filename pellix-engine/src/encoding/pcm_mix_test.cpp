#include "encoding/pcm_mix.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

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
  const journal::PcmBlock block{{0.5f}, {1.0f, -1.0f}, 0};
  EXPECT_EQ(mix_pcm(block, TrackKind::Mix).value(),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x40, 0x3F, 0x00, 0x00, 0x80, 0xBE}));
  EXPECT_EQ(mix_pcm(block, TrackKind::Microphone).value(),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x3F}));
  EXPECT_EQ(mix_pcm(block, TrackKind::SystemAudio).value(), bytes_of({1.0f, -1.0f}));

  const float big = std::numeric_limits<float>::max();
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
      // Halves first, then the sum: the largest float averages to itself instead of overflowing.
      {TrackKind::Mix, bytes_of({0.5f, 0.125f, 0.0f, -1.0f, big, big})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(mix_pcm(frames, c.kind).value(), c.expected);
  }
}

TEST(PcmMix, EmptyAndShortBlocks) {
  for (const TrackKind kind : {TrackKind::Microphone, TrackKind::SystemAudio, TrackKind::Mix}) {
    EXPECT_TRUE(mix_pcm(journal::PcmBlock{{}, {1.0f, 2.0f}, 0}, kind).value().empty());
  }
  const journal::PcmBlock short_system{{0.5f, 0.5f}, {1.0f, 1.0f, 1.0f}, 0};
  EXPECT_EQ(mix_pcm(short_system, TrackKind::Microphone).value().size(), 8u);
  for (const TrackKind kind : {TrackKind::SystemAudio, TrackKind::Mix}) {
    EXPECT_EQ(mix_pcm(short_system, kind).error().text(),
              "Invalid input: PCM block needs two system samples per microphone sample");
  }
}

}  // namespace
}  // namespace pellix::encoding
