#include "platform/media/native_video_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "platform/media/engine_codec_test_support.h"
#include "platform/media/video_frame_renderer.h"
#include "platform/media/video_test_support.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace pellix::platform::media {
namespace {

using AnalysisError = AnalysisFailure;
using video_testing::await_answer;
using video_testing::yuv_frame;

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kOrigin = 5'000 * kMs;

struct Harness {
  std::shared_ptr<ManualVideoClock> clock = std::make_shared<ManualVideoClock>(kOrigin);
  std::unique_ptr<NativeVideoCodec> codec;

  explicit Harness(NativeVideoCodecOptions options = {}) {
    options.clock = clock;
    options.run_timer = false;
    options.encoder_threads = 2;
    codec = std::make_unique<NativeVideoCodec>(std::move(options));
  }
  VideoResult<void> start(const std::string& id, std::uint32_t width, std::uint32_t height) {
    return await_answer<void>([&](auto done) {
      codec->start_stream({id, width, height}, std::move(done));
    });
  }
  VideoResult<std::vector<VideoFragment>> take(const std::string& id) {
    return await_answer<std::vector<VideoFragment>>(
        [&](auto done) { codec->take_fragments(id, std::move(done)); });
  }
  VideoResult<std::vector<VideoFragment>> finish(const std::string& id, std::uint64_t duration_ns) {
    return await_answer<std::vector<VideoFragment>>(
        [&](auto done) { codec->finish(id, duration_ns, std::move(done)); });
  }
  VideoResult<void> cancel(const std::string& id) {
    return await_answer<void>([&](auto done) { codec->cancel(id, std::move(done)); });
  }
  void tick_at(const std::string& id, std::uint64_t offset_ns) {
    clock->set(kOrigin + offset_ns);
    codec->tick(id);
  }
};

void expect_failure(const VideoResult<void>& result, const AnalysisError& error) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), error);
}
template <class T>
void expect_failure(const VideoResult<T>& result, const AnalysisError& error) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), error);
}

// Checks the fragment contract and returns the concatenated stream written to `path`.
void expect_well_formed(const std::vector<VideoFragment>& fragments) {
  ASSERT_FALSE(fragments.empty());
  EXPECT_TRUE(fragments[0].initialization);
  EXPECT_EQ(fragments[0].end_ns, 0u);
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    EXPECT_EQ(fragments[i].sequence, i);
    EXPECT_FALSE(fragments[i].bytes.empty());
    if (i == 0) continue;
    EXPECT_FALSE(fragments[i].initialization);
    EXPECT_GE(fragments[i].end_ns, end);
    end = fragments[i].end_ns;
  }
}

TEST(NativeVideoCodec, EncodesTheLatestImageOfEachSlotIntoOnePlayableStream) {
  Harness h;
  const std::string id = "capture-1";
  ASSERT_TRUE(h.start(id, 1280, 720));
  h.codec->start_clock(id, kOrigin);

  // An irregular capture rate and a timer that runs late and now and then misses events.
  struct Event {
    std::uint64_t at;
    bool tick;
  };
  std::vector<Event> events;
  std::mt19937 random(7);
  const std::uint64_t length = 10'000 * kMs;
  for (std::uint64_t t = 3 * kMs; t < length; t += (5 + random() % 66) * kMs) {
    events.push_back({t, false});
  }
  for (std::uint64_t n = 0; n * 33'333'333 < length; ++n) {
    const std::uint64_t at = n * 33'333'333 + (random() % 6) * kMs;
    if (random() % 10 == 0 || at >= length) continue;
    events.push_back({at, true});
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });

  std::map<std::int64_t, std::uint32_t> expected;  // slot -> counter shown there
  std::optional<std::uint32_t> latest;
  std::int64_t last_slot = -1;
  std::uint32_t counter = 0;
  std::vector<VideoFragment> fragments;
  std::uint64_t next_take = 1'000 * kMs;
  for (const Event& event : events) {
    h.clock->set(kOrigin + event.at);
    if (!event.tick) {
      h.codec->submit(video_testing::counter_image(1280, 720, ++counter), id);
      latest = counter;
    } else {
      h.codec->tick(id);
      const auto slot = static_cast<std::int64_t>(event.at / kVideoSlotNs);
      if (slot > last_slot) {
        if (latest) expected[slot] = *latest;
        last_slot = slot;
      }
    }
    if (event.at >= next_take) {
      auto taken = h.take(id);
      ASSERT_TRUE(taken) << taken.error().message;
      fragments.insert(fragments.end(), taken->begin(), taken->end());
      next_take += 1'000 * kMs;
    }
  }
  h.codec->stop_clock(id);
  auto rest = h.finish(id, length);
  ASSERT_TRUE(rest) << rest.error().message;
  fragments.insert(fragments.end(), rest->begin(), rest->end());
  // The final frame one slot before the end, unless a tick served that slot.
  if (last_slot < 299) expected[299] = *latest;

  expect_well_formed(fragments);
  EXPECT_EQ(fragments.back().end_ns, length);
  const std::size_t media_segments = fragments.size() - 1;
  EXPECT_GE(media_segments, 4u);
  EXPECT_LE(media_segments, 6u);

  video_testing::TempDir dir;
  const auto path = dir.path() / "stream.mp4";
  video_testing::write_fragments(path, fragments);
  const auto streams = video_testing::probe_streams(path);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].codec, AV_CODEC_ID_H264);
  EXPECT_EQ(streams[0].width, 1280);
  EXPECT_EQ(streams[0].height, 720);
  EXPECT_EQ(av_cmp_q(streams[0].frame_rate, AVRational{30, 1}), 0);
  EXPECT_NEAR(streams[0].end_seconds, 10.0, 1e-9);

  video_testing::expect_latest_pictures(path, expected);

  const auto duration = await_answer<std::uint64_t>(
      [&](auto done) { h.codec->inspect(path.string(), std::move(done)); });
  ASSERT_TRUE(duration) << duration.error().message;
  EXPECT_EQ(*duration, length);
  ASSERT_TRUE(h.cancel(id));
}

TEST(NativeVideoCodec, ShowsTheRightPictureWhenImagesRepeat) {
  // Slots 0..5 see A, A, B, A again (the very same image), A, then the final frame.
  const ScreenImage a = video_testing::counter_image(800, 96, 5);
  const ScreenImage b = video_testing::counter_image(800, 96, 9);
  const std::vector<std::uint32_t> shown = {5, 5, 9, 5, 5};
  Harness h;
  ASSERT_TRUE(h.start("r", 800, 96));
  h.codec->start_clock("r", kOrigin);
  for (std::size_t slot = 0; slot < shown.size(); ++slot) {
    h.codec->submit(shown[slot] == 5 ? a : b, "r");
    h.tick_at("r", slot * kVideoSlotNs);
  }
  h.codec->stop_clock("r");
  auto fragments = h.finish("r", 200 * kMs);
  ASSERT_TRUE(fragments) << fragments.error().message;
  video_testing::TempDir dir;
  video_testing::write_fragments(dir.path() / "r.mp4", *fragments);
  std::vector<std::uint32_t> counters;
  for (const auto& picture : video_testing::decode_pictures(dir.path() / "r.mp4")) {
    counters.push_back(picture.counter());
  }
  EXPECT_EQ(counters, (std::vector<std::uint32_t>{5, 5, 9, 5, 5, 5}));
}

TEST(NativeVideoCodec, ProducersMayReuseAReplacedImagesPixels) {
  // One buffer of the producer's, handed over twice with new content once the codec let go.
  constexpr std::uint32_t kWidth = 800, kHeight = 96;
  const std::size_t size = std::size_t{kWidth} * 4 * kHeight;
  std::vector<std::uint8_t> buffer(size);
  const auto hand_over = [&](std::uint32_t counter) {
    std::copy_n(video_testing::counter_image(kWidth, kHeight, counter).pixels.get(), size,
                buffer.data());
    // A fresh owner per hand-over, as a pool that takes buffers back on release has.
    return ScreenImage{std::shared_ptr<const std::uint8_t>(buffer.data(), [](auto*) {}), size,
                       kWidth, kHeight, kWidth * 4};
  };
  Harness h;
  ASSERT_TRUE(h.start("p", kWidth, kHeight));
  h.codec->start_clock("p", kOrigin);
  h.codec->submit(hand_over(5), "p");
  h.tick_at("p", 0);
  // The replacement arrives before the next tick; the first image is then the producer's again.
  h.codec->submit(video_testing::counter_image(kWidth, kHeight, 9), "p");
  h.codec->submit(hand_over(7), "p");
  h.tick_at("p", kVideoSlotNs);
  h.codec->stop_clock("p");
  auto fragments = h.finish("p", 2 * kVideoSlotNs);
  ASSERT_TRUE(fragments) << fragments.error().message;
  video_testing::TempDir dir;
  video_testing::write_fragments(dir.path() / "p.mp4", *fragments);
  std::vector<std::uint32_t> counters;
  for (const auto& picture : video_testing::decode_pictures(dir.path() / "p.mp4")) {
    counters.push_back(picture.counter());
  }
  EXPECT_EQ(counters, (std::vector<std::uint32_t>{5, 7}));
}

// Moves one frame slot ahead at every reading, and lets a test wait for readings: only the
// stream's timer reads it, so the readings count the timer's events.
class SteppingClock final : public VideoClock {
 public:
  std::uint64_t now_ns() const override {
    std::lock_guard lock(mutex_);
    ++readings_;
    changed_.notify_all();
    return kOrigin + readings_ * kVideoSlotNs;
  }
  bool wait_for(std::uint64_t readings) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, video_testing::kAnswerTimeout,
                             [&] { return readings_ >= readings; });
  }
  std::uint64_t readings() const {
    std::lock_guard lock(mutex_);
    return readings_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::uint64_t readings_ = 0;
};

TEST(NativeVideoCodec, OwnTimerEncodesOneFramePerEvent) {
  auto clock = std::make_shared<SteppingClock>();
  NativeVideoCodecOptions options;
  options.clock = clock;
  NativeVideoCodec codec(options);
  ASSERT_TRUE(await_answer<void>([&](auto done) {
    codec.start_stream({"t", 64, 64}, std::move(done));
  }));
  codec.submit(video_testing::solid_image(64, 64, 120), "t");
  codec.start_clock("t", kOrigin);
  ASSERT_TRUE(clock->wait_for(4));
  codec.stop_clock("t");
  const std::uint64_t events = clock->readings();
  auto fragments = await_answer<std::vector<VideoFragment>>(
      [&](auto done) { codec.finish("t", (events + 2) * kVideoSlotNs, std::move(done)); });
  ASSERT_TRUE(fragments) << fragments.error().message;
  EXPECT_EQ(clock->readings(), events);  // stopped means stopped
  video_testing::TempDir dir;
  video_testing::write_fragments(dir.path() / "t.mp4", *fragments);
  const auto pictures = video_testing::decode_pictures(dir.path() / "t.mp4");
  ASSERT_EQ(pictures.size(), events + 1);  // one per event, then the final frame
  for (std::uint64_t i = 0; i < events; ++i) {
    EXPECT_EQ(std::lround(pictures[i].seconds * 30), static_cast<long>(i + 1));
  }
}

// The encoder's first frames can take many slots' time (x264 starting up on a busy machine).
// Serving a slot only queues its frame, so every slot keeps its own picture meanwhile; the
// packets come once the encoder catches up.
TEST(NativeVideoCodec, ASlowEncoderDelaysPacketsNotSlots) {
  video_testing::EncoderGate gate;
  NativeVideoCodecOptions options;
  options.before_encode = [&gate](std::int64_t) { gate.pass(); };
  Harness h(options);
  const video_testing::EncoderGate::OpenOnExit open_at_end{gate};
  ASSERT_TRUE(h.start("slow", 800, 96));
  h.codec->start_clock("slow", kOrigin);
  constexpr std::uint32_t kSlots = 12;
  static_assert(kSlots <= kMaxQueuedVideoFrames);
  std::map<std::int64_t, std::uint32_t> expected;
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
    h.codec->submit(video_testing::counter_image(800, 96, slot), "slow");
    h.tick_at("slow", slot * kVideoSlotNs + 5 * kMs);
    expected[slot] = slot;
  }
  // Every slot was served while the encoder still held the first frame.
  ASSERT_TRUE(gate.wait_entered(1));
  EXPECT_EQ(gate.entered(), 1);
  auto early = h.take("slow");
  ASSERT_TRUE(early) << early.error().message;
  EXPECT_EQ(early->size(), 1u) << "only the initialization segment";
  gate.open();
  h.codec->stop_clock("slow");
  auto fragments = h.finish("slow", kSlots * kVideoSlotNs);
  ASSERT_TRUE(fragments) << fragments.error().message;
  fragments->insert(fragments->begin(), early->begin(), early->end());
  video_testing::TempDir dir;
  video_testing::write_fragments(dir.path() / "slow.mp4", *fragments);
  video_testing::expect_latest_pictures(dir.path() / "slow.mp4", expected);
}

// A queue that stays full (an encoder that cannot keep up) stops taking frames: the timer's
// slots are then skipped, as when it comes late, and memory stays bounded. Slots are served
// again as soon as the encoder makes room.
TEST(NativeVideoCodec, TheTimerSkipsSlotsOnlyWhileTheEncodersQueueIsFull) {
  constexpr std::size_t kQueued = 4;
  auto clock = std::make_shared<SteppingClock>();
  video_testing::EncoderGate gate;
  NativeVideoCodecOptions options;
  options.clock = clock;
  options.max_queued_frames = kQueued;
  options.before_encode = [&gate](std::int64_t) { gate.pass(); };
  NativeVideoCodec codec(options);
  const video_testing::EncoderGate::OpenOnExit open_at_end{gate};
  ASSERT_TRUE(await_answer<void>([&](auto done) {
    codec.start_stream({"q", 64, 64}, std::move(done));
  }));
  codec.submit(video_testing::solid_image(64, 64, 120), "q");
  codec.start_clock("q", kOrigin);
  // Each timer event reads the clock once and finds the next slot.
  ASSERT_TRUE(gate.wait_entered(1));
  ASSERT_TRUE(clock->wait_for(kQueued + 8));
  const std::uint64_t held_until = clock->readings();
  gate.open();
  ASSERT_TRUE(clock->wait_for(held_until + 4));
  codec.stop_clock("q");
  const std::uint64_t events = clock->readings();
  auto fragments = await_answer<std::vector<VideoFragment>>(
      [&](auto done) { codec.finish("q", (events + 2) * kVideoSlotNs, std::move(done)); });
  ASSERT_TRUE(fragments) << fragments.error().message;
  video_testing::TempDir dir;
  video_testing::write_fragments(dir.path() / "q.mp4", *fragments);
  std::vector<std::int64_t> slots;
  for (const auto& picture : video_testing::decode_pictures(dir.path() / "q.mp4")) {
    slots.push_back(std::lround(picture.seconds * 30));
  }
  ASSERT_GT(slots.size(), kQueued + 1) << "no slot was served after the encoder caught up";
  for (std::size_t i = 0; i < kQueued; ++i) EXPECT_EQ(slots[i], static_cast<std::int64_t>(i + 1));
  // The slot whose event read the clock as the gate opened may have found room.
  EXPECT_GE(slots[kQueued], static_cast<std::int64_t>(held_until));
  EXPECT_EQ(slots.back(), static_cast<std::int64_t>(events + 1));  // the final frame
}

TEST(NativeVideoCodec, ServesEachSlotOnceAndConsumesSlotsWithoutImage) {
  struct Case {
    const char* name;
    bool submit_first;
    std::vector<std::uint64_t> ticks_ms;
    std::uint64_t submit_at_ms;       // when not submitted first
    std::vector<std::int64_t> slots;  // frames expected, the final one included
  };
  const Case kCases[] = {
      {"late and doubled ticks", true, {10, 40, 45, 140}, 0, {0, 1, 4, 5}},
      {"slot without image", false, {0, 10, 40}, 5, {1, 5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.start("s", 64, 64));
    if (c.submit_first) h.codec->submit(video_testing::solid_image(64, 64, 200), "s");
    h.codec->start_clock("s", kOrigin);
    for (std::uint64_t tick : c.ticks_ms) {
      if (!c.submit_first && tick >= c.submit_at_ms && tick > 0) {
        h.codec->submit(video_testing::solid_image(64, 64, 200), "s");
      }
      h.tick_at("s", tick * kMs);
    }
    h.codec->stop_clock("s");
    auto fragments = h.finish("s", 200 * kMs);
    ASSERT_TRUE(fragments) << fragments.error().message;
    video_testing::TempDir dir;
    video_testing::write_fragments(dir.path() / "s.mp4", *fragments);
    std::vector<std::int64_t> slots;
    for (const auto& picture : video_testing::decode_pictures(dir.path() / "s.mp4")) {
      slots.push_back(std::lround(picture.seconds * 30));
    }
    EXPECT_EQ(slots, c.slots);
  }
}

TEST(NativeVideoCodec, LetterboxesOtherAspectRatiosInBlack) {
  struct Case {
    std::uint32_t width, height;
    int inside_x, inside_y;  // just inside the picture
    int bar_x, bar_y;        // just inside a bar
  };
  // 640x360 output: a square fills 360x360 at x 140; a 640x100 strip fills 640x100 at y 130.
  const Case kCases[] = {
      {200, 200, 150, 180, 130, 180},
      {640, 100, 320, 140, 320, 120},
      {1280, 720, 8, 8, 320, 180},  // fills the frame: no bar, the "bar" point is white
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Harness h;
    ASSERT_TRUE(h.start("l", 640, 360));
    h.codec->submit(video_testing::solid_image(c.width, c.height, 255), "l");
    auto fragments = h.finish("l", 100 * kMs);
    ASSERT_TRUE(fragments) << fragments.error().message;
    video_testing::TempDir dir;
    video_testing::write_fragments(dir.path() / "l.mp4", *fragments);
    const auto pictures = video_testing::decode_pictures(dir.path() / "l.mp4");
    ASSERT_FALSE(pictures.empty());
    const auto& picture = pictures.back();
    ASSERT_EQ(picture.width, 640);
    EXPECT_GT(picture.mean(c.inside_x, c.inside_y, 3), 225);
    const bool fills = c.width * 360 == c.height * 640;
    if (fills) {
      EXPECT_GT(picture.mean(c.bar_x, c.bar_y, 3), 225);
    } else {
      EXPECT_LT(picture.mean(c.bar_x, c.bar_y, 3), 24);
      EXPECT_LT(picture.mean(6, 6, 3), 24);
    }
  }
}

TEST(NativeVideoCodec, PlacesImagesCentredAndEven) {
  struct Case {
    int source_width, source_height, width, height;
    VideoPlacement expected;
  };
  const Case kCases[] = {
      {1280, 720, 1920, 1080, {0, 0, 1920, 1080}},
      {1000, 1000, 1920, 1080, {420, 0, 1080, 1080}},
      {1920, 400, 1920, 1080, {0, 340, 1920, 400}},
      {333, 333, 640, 360, {140, 0, 360, 360}},
      {1, 1, 64, 64, {0, 0, 64, 64}},
  };
  for (const Case& c : kCases) {
    const auto at = video_placement(c.source_width, c.source_height, c.width, c.height);
    EXPECT_EQ(at.x, c.expected.x);
    EXPECT_EQ(at.y, c.expected.y);
    EXPECT_EQ(at.width, c.expected.width);
    EXPECT_EQ(at.height, c.expected.height);
  }
}

// Ramps up and down through every channel's whole range, steep enough (3 to 5 levels a pixel)
// that a picture one pixel off shows; rows padded beyond the pixels.
ScreenImage gradient_image(std::uint32_t width, std::uint32_t height) {
  const auto ramp = [](std::uint32_t at) {
    const std::uint32_t phase = at % 510;
    return static_cast<std::uint8_t>(phase < 256 ? phase : 509 - phase);
  };
  const std::uint32_t stride = width * 4 + 64;
  std::shared_ptr<std::uint8_t[]> pixels(new std::uint8_t[std::size_t{stride} * height]);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = pixels.get() + std::size_t{y} * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      row[x * 4 + 0] = ramp(3 * x);
      row[x * 4 + 1] = ramp(5 * y);
      row[x * 4 + 2] = ramp(4 * x + 3 * y + 100);
      row[x * 4 + 3] = 255;
    }
  }
  return ScreenImage{std::shared_ptr<const std::uint8_t>(pixels, pixels.get()),
                     std::size_t{stride} * height, width, height, stride};
}

// The renderer's first form, kept as the reference: every image through libswscale's bilinear
// scaler, into a frame of the picture's own size (the scaler writes whole blocks of pixels past
// each row), copied into a black frame.
FramePtr scaler_reference(const ScreenImage& image, int width, int height) {
  FramePtr frame = yuv_frame(width, height);
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? height : height / 2;
    std::memset(frame->data[plane], plane == 0 ? 16 : 128,
                static_cast<std::size_t>(frame->linesize[plane]) * rows);
  }
  const auto at = video_placement(static_cast<int>(image.width), static_cast<int>(image.height),
                                  width, height);
  SwsContext* scaler = sws_getContext(static_cast<int>(image.width),
                                      static_cast<int>(image.height), AV_PIX_FMT_BGRA, at.width,
                                      at.height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                      nullptr, nullptr);
  EXPECT_NE(scaler, nullptr);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(scaler, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  const std::uint8_t* source[4] = {image.pixels.get(), nullptr, nullptr, nullptr};
  const int source_stride[4] = {static_cast<int>(image.stride), 0, 0, 0};
  FramePtr picture = yuv_frame(at.width, at.height);
  sws_scale(scaler, source, source_stride, 0, static_cast<int>(image.height), picture->data,
            picture->linesize);
  sws_freeContext(scaler);
  for (int plane = 0; plane < 3; ++plane) {
    const int shift = plane == 0 ? 0 : 1;
    for (int y = 0; y < at.height >> shift; ++y) {
      std::memcpy(frame->data[plane] + ((at.y >> shift) + y) * frame->linesize[plane] +
                      (at.x >> shift),
                  picture->data[plane] + y * picture->linesize[plane],
                  static_cast<std::size_t>(at.width >> shift));
    }
  }
  return frame;
}

TEST(VideoFrameRenderer, MatchesTheScalerOnGradients) {
  struct Case {
    std::uint32_t source_width, source_height;
    int width, height;
  };
  const Case kCases[] = {
      {1920, 1080, 1920, 1080},  // the screen at the video's size
      {1000, 500, 1000, 600},    // unscaled, letterboxed, a width that is no multiple of 32
      {66, 40, 66, 40},          // narrower than one vector step
      {1280, 720, 1920, 1080},   // scaled
      {1000, 1000, 640, 360},    // scaled down, pillarboxed
      // The scaler writes whole blocks of pixels past each row, into the bar beside it.
      {36, 36, 100, 12},         // scaled, a narrow picture between wide bars
      {300, 200, 640, 100},      // scaled, a picture no multiple of 16 wide
  };
  constexpr int kTolerance = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.source_width) + "x" + std::to_string(c.source_height) + " in " +
                 std::to_string(c.width) + "x" + std::to_string(c.height));
    const ScreenImage image = gradient_image(c.source_width, c.source_height);
    const FramePtr expected = scaler_reference(image, c.width, c.height);
    // Stale content in the frame must not survive: the encoder reuses its frames.
    FramePtr frame = yuv_frame(c.width, c.height);
    for (int plane = 0; plane < 3; ++plane) {
      std::memset(frame->data[plane], 77,
                  static_cast<std::size_t>(frame->linesize[plane]) *
                      (plane == 0 ? c.height : c.height / 2));
    }
    VideoFrameRenderer renderer(c.width, c.height);
    ASSERT_TRUE(renderer.render(image, *frame));
    for (int plane = 0; plane < 3; ++plane) {
      const int w = plane == 0 ? c.width : c.width / 2;
      const int h = plane == 0 ? c.height : c.height / 2;
      int worst = 0;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          worst = std::max(worst, std::abs(frame->data[plane][y * frame->linesize[plane] + x] -
                                           expected->data[plane][y * expected->linesize[plane] + x]));
        }
      }
      EXPECT_LE(worst, kTolerance) << "plane " << plane;
    }
  }
}

// A region of an odd side is a picture one pixel larger than its even video: the video holds the
// picture's own pixels, its last column or row dropped, never the picture squeezed between bars.
TEST(VideoFrameRenderer, DropsTheOddColumnAndRowOfARegionInsteadOfSqueezingIt) {
  struct Case {
    std::uint32_t source_width, source_height;
    int width, height;
  };
  const Case kCases[] = {{1279, 799, 1278, 798}, {359, 220, 358, 220}, {418, 361, 418, 360}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.source_width) + "x" + std::to_string(c.source_height));
    const ScreenImage image = gradient_image(c.source_width, c.source_height);
    ScreenImage cut = image;
    cut.width = static_cast<std::uint32_t>(c.width);
    cut.height = static_cast<std::uint32_t>(c.height);
    const FramePtr expected = scaler_reference(cut, c.width, c.height);
    FramePtr frame = yuv_frame(c.width, c.height);
    VideoFrameRenderer renderer(c.width, c.height);
    ASSERT_TRUE(renderer.render(image, *frame));
    int worst = 0;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        worst = std::max(worst, std::abs(frame->data[0][y * frame->linesize[0] + x] -
                                         expected->data[0][y * expected->linesize[0] + x]));
      }
    }
    EXPECT_LE(worst, 1);
  }
}

TEST(NativeVideoCodec, SizesAreEvenAndBounded) {
  struct Case {
    std::uint32_t width, height;
    int encoded_width, encoded_height;  // 0: refused
  };
  const Case kCases[] = {
      {1921, 1081, 1920, 1080}, {3841, 2160, 3840, 2160}, {1, 1080, 0, 0},
      {3842, 1080, 0, 0},       {1080, 3842, 0, 0},       {0, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    VideoStreamSettings settings;
    settings.clock = std::make_shared<ManualVideoClock>();
    settings.run_timer = false;
    auto stream = NativeVideoStream::create({"d", c.width, c.height}, settings);
    if (c.encoded_width == 0) {
      expect_failure(stream, AnalysisError::failed(kInvalidVideoDimensionsText));
      continue;
    }
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ((*stream)->width(), c.encoded_width);
    EXPECT_EQ((*stream)->height(), c.encoded_height);
    (*stream)->cancel();
  }
  EXPECT_EQ(h264_bit_rate(1920, 1080), 6'220'800);
  EXPECT_EQ(h264_bit_rate(640, 480), 2'000'000);
  EXPECT_EQ(h264_bit_rate(3840, 2160), 24'000'000);
}

// A window whose size the desktop told only once it streamed: before its clock starts the stream
// takes the pictures' size (the picture that came first kept), so the video shows the window
// alone; once its clock ran or a fragment was taken its size stays, the pictures scaled into it.
TEST(NativeVideoCodec, AStreamTakesItsPicturesSizeOnlyBeforeItIsUsed) {
  Harness h;
  ASSERT_TRUE(h.start("window", 640, 480));
  h.codec->submit(video_testing::solid_image(301, 117, 200), "window");
  EXPECT_TRUE(h.codec->fit_stream("window", 301, 117));
  EXPECT_TRUE(h.codec->fit_stream("window", 300, 116)) << "the size it has already";
  h.codec->start_clock("window", kOrigin);
  EXPECT_FALSE(h.codec->fit_stream("window", 640, 480)) << "its clock runs";
  h.tick_at("window", 5 * kMs);
  h.codec->stop_clock("window");
  auto fragments = h.finish("window", 2 * kVideoSlotNs);
  ASSERT_TRUE(fragments) << fragments.error().message;
  expect_well_formed(*fragments);
  video_testing::TempDir dir;
  video_testing::write_fragments(dir.path() / "window.mp4", *fragments);
  const auto pictures = video_testing::decode_pictures(dir.path() / "window.mp4");
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(pictures.front().width, 300);
  EXPECT_EQ(pictures.front().height, 116);

  ASSERT_TRUE(h.start("taken", 640, 480));
  ASSERT_TRUE(h.take("taken"));
  EXPECT_FALSE(h.codec->fit_stream("taken", 300, 116)) << "a fragment was taken";
  EXPECT_FALSE(h.codec->fit_stream("unknown", 300, 116));
  ASSERT_TRUE(h.cancel("taken"));
}

TEST(NativeVideoCodec, RequestIdsFollowTheStreamLifecycle) {
  Harness h;
  const auto cancelled = AnalysisError::cancelled();
  const auto duplicate = AnalysisError::failed(kDuplicateVideoRequestText);

  ASSERT_TRUE(h.start("a", 64, 64));
  expect_failure(h.start("a", 64, 64), duplicate);
  h.codec->submit(video_testing::solid_image(64, 64, 90), "a");
  ASSERT_TRUE(h.finish("a", 100 * kMs));
  expect_failure(h.finish("a", 100 * kMs), cancelled);  // finishing has ended
  expect_failure(h.start("a", 64, 64), duplicate);      // still in the table
  ASSERT_TRUE(h.cancel("a"));
  ASSERT_TRUE(h.cancel("a"));  // idempotent
  expect_failure(h.start("a", 64, 64), cancelled);
  expect_failure(h.take("a"), cancelled);
  expect_failure(h.finish("a", 100 * kMs), cancelled);

  // Never opened: refused as cancelled; cancel succeeds and blocks the id.
  expect_failure(h.take("never"), cancelled);
  expect_failure(h.finish("never", 1), cancelled);
  ASSERT_TRUE(h.cancel("never"));
  expect_failure(h.start("never", 64, 64), cancelled);
  video_testing::TempDir dir;
  expect_failure(await_answer<void>([&](auto done) {
                   h.codec->assemble({"never", (dir.path() / "v.mp4").string(), std::nullopt,
                                      (dir.path() / "out.mp4").string(), 1'000 * kMs},
                                     std::move(done));
                 }),
                 cancelled);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.mp4"));

  // Nothing captured.
  ASSERT_TRUE(h.start("empty", 64, 64));
  h.codec->start_clock("empty", kOrigin);
  h.tick_at("empty", 50 * kMs);
  expect_failure(h.finish("empty", 100 * kMs), AnalysisError::failed(kNoScreenFramesText));

  // Cancel drops the latest image and the waiting fragments.
  ASSERT_TRUE(h.start("c", 64, 64));
  h.codec->submit(video_testing::solid_image(64, 64, 90), "c");
  ASSERT_TRUE(h.cancel("c"));
  expect_failure(h.take("c"), cancelled);
  expect_failure(h.finish("c", 100 * kMs), cancelled);
}

TEST(NativeVideoCodec, FailsWhenStorageFallsBehind) {
  struct Case {
    const char* name;
    std::size_t max_segment_bytes;
    std::uint64_t seconds;
  };
  const Case kCases[] = {
      // Init and seven media segments wait; the eighth media segment finds no room.
      {"eight waiting", kMaxVideoSegmentBytes, 18},
      {"segment too large", 1'000, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NativeVideoCodecOptions options;
    options.max_segment_bytes = c.max_segment_bytes;
    Harness h(options);
    ASSERT_TRUE(h.start("s", 128, 128));
    h.codec->start_clock("s", kOrigin);
    for (std::uint64_t frame = 0; frame < c.seconds * 30; ++frame) {
      h.codec->submit(video_testing::counter_image(128, 128, static_cast<std::uint32_t>(frame)),
                      "s");
      h.tick_at("s", frame * kVideoSlotNs);
    }
    const auto slow = AnalysisError::failed(kVideoStorageSlowText);
    expect_failure(h.take("s"), slow);
    expect_failure(h.take("s"), slow);  // never cleared
    h.codec->stop_clock("s");
    expect_failure(h.finish("s", c.seconds * 1'000 * kMs), slow);
  }
}

TEST(NativeVideoCodec, CancelAnswersAWaitingFinish) {
  Harness h;
  ASSERT_TRUE(h.start("w", 64, 64));
  h.codec->submit(video_testing::solid_image(64, 64, 90), "w");
  auto finished = std::make_shared<std::promise<VideoResult<std::vector<VideoFragment>>>>();
  auto answer = finished->get_future();
  // Both are queued on the stream; whichever runs first, each answers exactly once.
  h.codec->finish("w", 100 * kMs,
                  [finished](auto result) { finished->set_value(std::move(result)); });
  ASSERT_TRUE(h.cancel("w"));
  ASSERT_EQ(answer.wait_for(video_testing::kAnswerTimeout), std::future_status::ready);
  answer.get();
  expect_failure(h.take("w"), AnalysisError::cancelled());
}

// An encoder that stops taking frames holds a finish only until its deadline on the stream's
// clock, with the queue full (the final frame finds no room) or not (the queued frames are never
// taken). The stream then fails for good, saying why.
TEST(NativeVideoCodec, AFinishGivesUpOnAnEncoderThatStopsTakingFrames) {
  struct Case {
    const char* name;
    std::size_t max_queued_frames;
  };
  const Case kCases[] = {{"queue full", 1}, {"queue with room", kMaxQueuedVideoFrames}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    video_testing::EncoderGate gate;
    NativeVideoCodecOptions options;
    options.max_queued_frames = c.max_queued_frames;
    options.before_encode = [&gate](std::int64_t) { gate.pass(); };
    auto finish_clock = std::make_shared<ManualVideoClock>();
    options.finish_clock = finish_clock;
    Harness h(options);
    const video_testing::EncoderGate::OpenOnExit open_at_end{gate};
    ASSERT_TRUE(h.start("stuck", 64, 64));
    h.codec->submit(video_testing::solid_image(64, 64, 90), "stuck");
    h.codec->start_clock("stuck", kOrigin);
    h.tick_at("stuck", 0);
    ASSERT_TRUE(gate.wait_entered(1));
    auto finished = std::make_shared<std::promise<VideoResult<std::vector<VideoFragment>>>>();
    auto answer = finished->get_future();
    h.codec->finish("stuck", 10 * kVideoSlotNs,
                    [finished](auto result) { finished->set_value(std::move(result)); });
    // The finish reads its deadline when it starts, which this thread does not see: the clock
    // moves on by the whole wait until the finish has answered.
    const auto give_up = std::chrono::steady_clock::now() + video_testing::kAnswerTimeout;
    while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up) {
      finish_clock->advance(kVideoFinishWaitNs);
    }
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const AnalysisError timed_out = AnalysisError::failed(kVideoFinishTimeoutText);
    expect_failure(answer.get(), timed_out);
    expect_failure(h.take("stuck"), timed_out);
    gate.open();
    EXPECT_TRUE(h.cancel("stuck"));
  }
}

TEST(NativeVideoCodec, CompletionsMayCallBackIntoTheirStream) {
  Harness h;
  ASSERT_TRUE(h.start("r", 64, 64));
  h.codec->submit(video_testing::solid_image(64, 64, 90), "r");
  // The finish answers on the stream's own thread; calling the stream from there must not
  // wait for that thread.
  auto result = await_answer<std::vector<VideoFragment>>([&](auto done) {
    h.codec->finish("r", 100 * kMs, [&, done = std::move(done)](auto fragments) mutable {
      h.codec->stop_clock("r");
      h.codec->start_clock("r", kOrigin);
      h.codec->tick("r");
      done(std::move(fragments));
    });
  });
  EXPECT_TRUE(result);
}

TEST(VideoCodecAdapter, LendsTheCaptureSidesCodecToTheEngine) {
  NativeVideoCodecOptions options;
  options.clock = std::make_shared<ManualVideoClock>();
  options.run_timer = false;
  auto codec = std::make_shared<NativeVideoCodec>(options);
  testing::VideoCodecAdapter adapter(codec);
  pellix::media::ForeignVideoCodec& engine_side = adapter;

  using EngineFragments = std::vector<pellix::media::VideoFragment>;
  ASSERT_TRUE((await_answer<void, core::AnalysisError>([&](auto done) {
    engine_side.start_stream({"v", 64, 64}, std::move(done));
  })));
  codec->submit(video_testing::solid_image(64, 64, 50), "v");  // the capture side
  auto first = await_answer<EngineFragments, core::AnalysisError>(
      [&](auto done) { engine_side.take_fragments("v", std::move(done)); });
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE((*first)[0].initialization);
  auto rest = await_answer<EngineFragments, core::AnalysisError>(
      [&](auto done) { engine_side.finish("v", 100 * kMs, std::move(done)); });
  ASSERT_TRUE(rest) << rest.error().text();
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].sequence, 1u);
  EXPECT_EQ((*rest)[0].end_ns, 100 * kMs);
  EXPECT_TRUE((await_answer<void, core::AnalysisError>(
      [&](auto done) { engine_side.cancel("v", std::move(done)); })));
  EXPECT_FALSE((await_answer<std::uint64_t, core::AnalysisError>(
      [&](auto done) { engine_side.inspect("/nonexistent/video.mp4", std::move(done)); })));
}

}  // namespace
}  // namespace pellix::platform::media
