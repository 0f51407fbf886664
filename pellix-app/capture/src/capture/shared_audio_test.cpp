#include "capture/shared_audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include "capture/testing/fake_capture.h"

namespace pellix::app {
namespace {

using testing::FakeFactory;

CapturedPCM packet_at(std::uint64_t host) { return {host, std::vector<std::uint8_t>(16, 1)}; }

// Waits until the input's 10 ms timer has had time to move what the device holds.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

class SharedAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_->set_microphones({{"mic-1", "Built-in", 1, true}});
    factory_ = std::make_shared<SharedCaptureFactory>(hub_, base_);
  }
  std::shared_ptr<CaptureDevice> microphone() {
    auto made = factory_->make_microphone({"mic-1", "Built-in", 1, true});
    EXPECT_TRUE(made);
    return *made;
  }
  // Reads the subscription as the input fills it until `bytes` have come in all (or a generous
  // time has passed); the bytes read.
  static std::size_t read_until(CaptureDevice& device, std::size_t bytes) {
    std::size_t read = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read < bytes && std::chrono::steady_clock::now() < deadline) {
      while (auto next = device.next_packet()) {
        if (!*next) break;
        read += (*next)->bytes.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return read;
  }
  static std::vector<std::uint64_t> drain(CaptureDevice& device) {
    std::vector<std::uint64_t> hosts;
    while (auto next = device.next_packet()) {
      if (!*next) break;
      hosts.push_back((*next)->host_ns);
    }
    return hosts;
  }

  std::shared_ptr<AudioCaptureHub> hub_ = std::make_shared<AudioCaptureHub>();
  std::shared_ptr<FakeFactory> base_ = std::make_shared<FakeFactory>();
  std::shared_ptr<SharedCaptureFactory> factory_;
};

TEST_F(SharedAudioTest, TwoSubscriptionsShareOneDeviceAndGetTheSamePackets) {
  auto a = microphone();
  auto b = microphone();
  // Not started yet: nothing opened, the neutral metadata.
  EXPECT_TRUE(base_->made().empty());
  EXPECT_EQ(a->device_uid(), "");
  EXPECT_EQ(a->sample_rate(), 48000U);
  EXPECT_FALSE(a->is_alive());
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(b->start());
  ASSERT_EQ(base_->made().size(), 1U);
  EXPECT_EQ(a->device_uid(), "mic-1");
  auto device = base_->made()[0];
  for (std::uint64_t h = 1; h <= 5; ++h) device->push(packet_at(h));
  settle();
  const std::vector<std::uint64_t> expected{1, 2, 3, 4, 5};
  EXPECT_EQ(drain(*a), expected);
  EXPECT_EQ(drain(*b), expected);
  // One leaving keeps the device for the other; the last one stops it.
  a->stop();
  EXPECT_FALSE(device->stopped());
  device->push(packet_at(6));
  b->stop();  // delivers what the device held first
  EXPECT_TRUE(device->stopped());
  EXPECT_EQ(drain(*b), std::vector<std::uint64_t>{6});
  // A later subscription opens a new device.
  auto c = microphone();
  ASSERT_TRUE(c->start());
  EXPECT_EQ(base_->made().size(), 2U);
  c->stop();
  c->stop();  // a second stop does nothing
}

// A coordinator held up (its thread busy for seconds) finds ten seconds of audio waiting,
// however small the sound server's packets; only beyond that is audio lost, to it alone.
TEST_F(SharedAudioTest, ASlowSubscriberKeepsTenSecondsThenOverflowsAloneAndDiscardClearsIt) {
  auto slow = microphone();
  auto fast = microphone();
  ASSERT_TRUE(slow->start());
  ASSERT_TRUE(fast->start());
  auto device = base_->made()[0];
  // 10 ms of mono audio at the fake's 48 kHz.
  const auto packet = [](std::uint64_t host) {
    return CapturedPCM{host, std::vector<std::uint8_t>(480 * 4, 1)};
  };
  const auto push = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t h = from; h < to; ++h) device->push(packet(h));
    // The fast one reads everything as it comes.
    ASSERT_EQ(read_until(*fast, (to - from) * 480 * 4), (to - from) * 480 * 4);
  };
  for (std::uint64_t h = 1; h <= 1000; h += 200) push(h, h + 200);
  EXPECT_FALSE(slow->has_overflowed());
  push(1001, 1002);
  EXPECT_TRUE(slow->has_overflowed());
  EXPECT_FALSE(fast->has_overflowed());
  const auto kept = drain(*slow);
  ASSERT_EQ(kept.size(), 1000U);
  EXPECT_EQ(kept.front(), 1U);
  EXPECT_EQ(kept.back(), 1000U);
  // What comes after the loss is not kept behind the hole, though there is room again: the
  // recording ends with the audio before it.
  push(1002, 1003);
  EXPECT_TRUE(drain(*slow).empty());
  slow->discard_buffered();
  EXPECT_FALSE(slow->has_overflowed());
  push(1003, 1004);
  EXPECT_EQ(drain(*slow), std::vector<std::uint64_t>{1003});
  slow->stop();
  fast->stop();
}

// Coordinators held up together (one GUI thread, busy for longer than their ten seconds) lose
// nothing: what their lists cannot hold waits in the device, and once they read again they get
// every packet in order.
TEST_F(SharedAudioTest, SubscribersHeldUpTogetherLeaveTheRestInTheDeviceAndThenGetAll) {
  auto a = microphone();
  auto b = microphone();
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(b->start());
  auto device = base_->made()[0];
  constexpr std::uint64_t kPackets = 1500;  // 15 s of 10 ms packets
  for (std::uint64_t h = 1; h <= kPackets; ++h) {
    device->push({h, std::vector<std::uint8_t>(480 * 4, 1)});
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (device->waiting() > kPackets - 1000 && std::chrono::steady_clock::now() < deadline) {
    settle();
  }
  settle();
  EXPECT_GT(device->waiting(), 0U);
  EXPECT_FALSE(a->has_overflowed());
  EXPECT_FALSE(b->has_overflowed());
  std::vector<std::uint64_t> read_a = drain(*a);
  std::vector<std::uint64_t> read_b;
  // The first to resume catches up in one pass and asks again and again before the other's
  // turn on their shared thread: that is no neighbour left behind.
  for (int ask = 0; ask < 200; ++ask) (void)a->next_packet();
  settle();
  EXPECT_FALSE(b->has_overflowed());
  while ((read_a.size() < kPackets || read_b.size() < kPackets) &&
         std::chrono::steady_clock::now() < deadline) {
    for (auto [device_read, into] : {std::pair{a.get(), &read_a}, std::pair{b.get(), &read_b}}) {
      const auto hosts = drain(*device_read);
      into->insert(into->end(), hosts.begin(), hosts.end());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::uint64_t> expected(kPackets);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(read_a, expected);
  EXPECT_EQ(read_b, expected);
  EXPECT_FALSE(a->has_overflowed());
  EXPECT_FALSE(b->has_overflowed());
  a->stop();
  b->stop();
}

// Fragments of a few milliseconds that continue each other wait as packets of up to 100 ms, so
// a coordinator that was held up finds few packets, not thousands; a gap starts a new packet.
TEST_F(SharedAudioTest, ContinuingFragmentsWaitJoinedInPacketsOfUpTo100Ms) {
  auto joined = microphone();
  auto watch = microphone();
  ASSERT_TRUE(joined->start());
  ASSERT_TRUE(watch->start());
  auto device = base_->made()[0];
  constexpr std::uint64_t kStart = 1'000'000'000;
  constexpr std::uint64_t kFragmentNs = 2'500'000;  // 120 frames at 48 kHz
  std::vector<std::uint8_t> expected;
  const auto push = [&](std::uint64_t host, std::uint8_t value) {
    CapturedPCM fragment{host, std::vector<std::uint8_t>(120 * 4, value)};
    expected.insert(expected.end(), fragment.bytes.begin(), fragment.bytes.end());
    device->push(std::move(fragment));
  };
  for (std::uint64_t i = 0; i < 100; ++i) push(kStart + i * kFragmentNs, static_cast<std::uint8_t>(i));
  push(kStart + 300'000'000, 200);  // 50 ms after the last one ended
  // Once the other subscription has it all, so has this one.
  ASSERT_EQ(read_until(*watch, expected.size()), expected.size());
  std::vector<std::uint64_t> hosts;
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> bytes;
  while (auto next = joined->next_packet()) {
    if (!*next) break;
    hosts.push_back((*next)->host_ns);
    sizes.push_back((*next)->bytes.size());
    bytes.insert(bytes.end(), (*next)->bytes.begin(), (*next)->bytes.end());
  }
  EXPECT_EQ(hosts, (std::vector<std::uint64_t>{kStart, kStart + 100'000'000,
                                               kStart + 200'000'000, kStart + 300'000'000}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4800 * 4, 4800 * 4, 2400 * 4, 120 * 4}));
  EXPECT_EQ(bytes, expected);
  EXPECT_FALSE(joined->has_overflowed());
  joined->stop();
  watch->stop();
}

TEST_F(SharedAudioTest, ADeadOrOverflowedDeviceGetsAFreshInputForNewSubscriptions) {
  struct Case {
    const char* name;
    void (*trouble)(testing::FakeDevice&);
  };
  const Case kCases[] = {
      {"dead", [](testing::FakeDevice& d) { d.alive = false; }},
      {"changed", [](testing::FakeDevice& d) { d.changed = true; }},
      {"overflowed", [](testing::FakeDevice& d) { d.overflow = true; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = base_->made().size();
    auto first = microphone();
    ASSERT_TRUE(first->start());
    c.trouble(*base_->made().back());
    auto second = microphone();
    ASSERT_TRUE(second->start());
    ASSERT_EQ(base_->made().size(), before + 2);
    EXPECT_TRUE(second->is_alive());
    EXPECT_FALSE(second->has_overflowed());
    first->stop();
    EXPECT_FALSE(base_->made().back()->stopped());  // the new input is not the old one's
    second->stop();
  }
}

TEST_F(SharedAudioTest, AFailedOpenFailsTheStartAndTheNextStartTriesAgain) {
  base_->fail_next_start(CaptureError{"unplugged"});
  auto device = microphone();  // made without touching hardware
  auto started = device->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(description(started.error()), "unplugged");
  ASSERT_EQ(base_->made().size(), 1U);
  EXPECT_TRUE(base_->made()[0]->stopped());
  device->stop();  // never started: nothing happens
  ASSERT_TRUE(device->start());
  EXPECT_EQ(base_->made().size(), 2U);
  EXPECT_TRUE(device->is_alive());
  device->stop();
}

}  // namespace
}  // namespace pellix::app
