/*
 * Checks the ring's promises to its two sides: packets come out whole and in order, and a refused
 * callback leaves no trace but the overflow flag. Most tests call both sides from one thread,
 * which makes the slot arithmetic exact; the last one runs a real writer thread against the reader
 * to exercise the ordering of the counters.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>

#include "capture/audio_ring.h"

namespace pellix::app {
namespace {

std::vector<std::uint8_t> bytes_of(std::uint8_t value, std::size_t size) {
  return std::vector<std::uint8_t>(size, value);
}

void write_one(AudioRing& ring, const std::vector<std::uint8_t>& bytes, std::uint64_t host) {
  const AudioBufferRef buffer{1, static_cast<std::uint32_t>(bytes.size()), bytes.data()};
  ring.write(std::span(&buffer, 1), host);
}

TEST(AudioRing, AFullRingDropsTheNextCallbackUntilOneIsRead) {
  AudioRing ring(16, 1, 64);
  for (std::uint64_t i = 1; i <= 64; ++i) write_one(ring, bytes_of(1, 8), i);
  EXPECT_FALSE(ring.overflow.load());
  // The 65th packet finds 64 published and none read, so it is dropped whole and its host time
  // never shows up below.
  write_one(ring, bytes_of(2, 8), 65);
  EXPECT_TRUE(ring.overflow.load());
  ASSERT_TRUE(ring.read());
  // One read freed slot 0, and 64 mod 64 puts this packet there. The overflow flag is still set
  // from before, as a successful write does not clear it.
  write_one(ring, bytes_of(3, 8), 66);
  // 63 of the first packets remain, then the one written after the read.
  std::uint64_t last = 0;
  int count = 0;
  while (auto packet = ring.read()) {
    last = packet->host_time;
    ++count;
  }
  EXPECT_EQ(count, 64);
  EXPECT_EQ(last, 66U);
}

TEST(AudioRing, RefusedCallbacksPublishNothing) {
  struct Case {
    const char* name;
    std::size_t buffers;
    std::uint32_t size_each;
    std::uint64_t host;
    bool overflow;
  };
  // Each refused case breaks a single limit: three buffers of 4 bytes would fit the 16-byte slot
  // but exceed its two planes, while two of 12 bytes respect the planes but need 24 bytes.
  const Case kCases[] = {
      {"more buffers than planes", 3, 4, 1, true},
      {"host time zero", 1, 4, 0, true},
      {"larger than a slot", 2, 12, 1, true},
      {"no buffers", 0, 0, 1, false},
      {"only empty buffers", 2, 0, 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AudioRing ring(16, 2, 4);
    const auto data = bytes_of(7, 16);
    std::vector<AudioBufferRef> buffers(c.buffers, AudioBufferRef{1, c.size_each, data.data()});
    ring.write(buffers, c.host);
    EXPECT_EQ(ring.overflow.load(), c.overflow);
    EXPECT_FALSE(ring.read());
  }
}

TEST(AudioRing, AnOversizedCallbackLeavesItsSlotToTheNextOne) {
  AudioRing ring(16, 2, 4);
  const auto big = bytes_of(9, 12);
  const std::array<AudioBufferRef, 2> oversized{AudioBufferRef{1, 12, big.data()},
                                                AudioBufferRef{1, 12, big.data()}};
  // The first 12 bytes are already copied into slot 0 when the second buffer is refused. The next
  // write reuses that slot, and its byte count of 6 keeps the leftovers out of the packet.
  ring.write(oversized, 5);
  EXPECT_TRUE(ring.overflow.load());
  const auto small = bytes_of(4, 6);
  write_one(ring, small, 6);
  auto packet = ring.read();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->host_time, 6U);
  EXPECT_EQ(packet->bytes, small);
}

TEST(AudioRing, PlanesComeOutBackToBackWithTheirSizesAndANullBufferAsZeros) {
  AudioRing ring(32, 2, 4);
  const auto left = bytes_of(1, 8);
  const std::array<AudioBufferRef, 2> planes{AudioBufferRef{1, 8, left.data()},
                                             AudioBufferRef{1, 4, nullptr}};
  ring.write(planes, 42);
  auto packet = ring.read();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->host_time, 42U);
  EXPECT_EQ(packet->sizes, (std::vector<std::uint32_t>{8, 4}));
  EXPECT_EQ(packet->channel_counts, (std::vector<std::uint32_t>{1, 1}));
  std::vector<std::uint8_t> expected = left;
  expected.insert(expected.end(), 4, 0);
  EXPECT_EQ(packet->bytes, expected);
  EXPECT_FALSE(ring.read());
}

TEST(AudioRing, AWriterAndAReaderOnTwoThreadsLoseNothingWhileThereIsRoom) {
  // A slot holds exactly one 64-bit number, so 200,000 packets take the 64 slots through 3,125
  // rounds of reuse.
  AudioRing ring(sizeof(std::uint64_t), 1, 64);
  constexpr std::uint64_t kPackets = 200'000;
  std::thread writer([&] {
    for (std::uint64_t i = 1; i <= kPackets;) {
      const AudioBufferRef buffer{1, sizeof(i), &i};
      // Cleared before each attempt, so that the flag afterwards tells of this write alone. Size,
      // plane count and host time are valid here, which leaves a full ring as the sole cause of a
      // refusal.
      ring.overflow.store(false);
      ring.write(std::span(&buffer, 1), i);
      if (!ring.overflow.load()) ++i;  // full: try the same packet again
    }
  });
  std::uint64_t expected = 1;
  while (expected <= kPackets) {
    if (auto packet = ring.read()) {
      std::uint64_t value = 0;
      std::memcpy(&value, packet->bytes.data(), sizeof(value));
      ASSERT_EQ(value, expected);
      ASSERT_EQ(packet->host_time, expected);
      ++expected;
    }
  }
  writer.join();
}

}  // namespace
}  // namespace pellix::app
