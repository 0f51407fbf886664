// The two ends of a saved screen video: the first slot shows the first picture the stream
// delivered, and the last slot the last one. The stream is scripted, so the pictures and the
// moment each arrives are the test's; the engine, the coordinator and the H.264 codec with its
// own frame clock are the real ones.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "capture/testing/event_loop.h"
#include "platform/media/native_video_stream.h"
#include "platform/media/video_test_support.h"
#include "platform/screen/testing/screen_road_support.h"

namespace pellix::platform::screen {
namespace {

using app::testing::pass_time;
using app::testing::run;
using media::kVideoSlotNs;
using media::video_testing::counter_image;
using media::video_testing::decode_pictures;

// Wide enough for the counter's row of blocks.
constexpr std::uint32_t kEndsWidth = 800;
constexpr std::uint32_t kEndsHeight = 600;

// A stream of scripted pictures. Like a real stream it has its first picture on the way once it
// has started, and its last grab arrives as it is being stopped.
class EndsStream final : public ScreenStream {
 public:
  EndsStream(StreamCallbacks callbacks, std::uint32_t first, std::uint32_t last)
      : callbacks_(std::move(callbacks)), last_(last) {
    deliver(first);
  }
  void stop() override {
    if (std::exchange(stopped_, true)) return;
    deliver(last_);
  }
  std::uint64_t frames_delivered() const override { return delivered_; }
  std::uint64_t frames_skipped() const override { return 0; }

 private:
  void deliver(std::uint32_t counter) {
    ++delivered_;
    const auto image = counter_image(kEndsWidth, kEndsHeight, counter);
    callbacks_.frame({image.pixels, image.size, image.width, image.height, image.stride});
  }

  StreamCallbacks callbacks_;
  std::uint32_t last_;
  bool stopped_ = false;
  std::atomic<std::uint64_t> delivered_{0};
};

class EndsBackend final : public ScreenBackend {
 public:
  static constexpr std::uint32_t kFirstCounter = 1;
  static constexpr std::uint32_t kLastCounter = 2;

  BackendKind kind() const override { return BackendKind::x11; }
  ScreenResult<std::vector<DisplayInfo>> displays() override {
    return std::vector<DisplayInfo>{{1, "screen", {0, 0, kEndsWidth, kEndsHeight}, 1, true}};
  }
  ScreenResult<std::vector<WindowInfo>> windows() override { return std::vector<WindowInfo>{}; }
  std::optional<ScreenImage> window_icon(std::uint32_t, std::uint32_t) override {
    return std::nullopt;
  }
  std::optional<ScreenRect> window_frame(std::uint32_t) override { return std::nullopt; }
  ScreenResult<ScreenImage> screenshot(const NativeScreenTarget&,
                                       const StreamConfiguration&) override {
    return std::unexpected(kContentUnavailableText);
  }
  ScreenResult<std::unique_ptr<ScreenStream>> start_stream(const NativeScreenTarget&,
                                                           const StreamConfiguration&,
                                                           StreamCallbacks callbacks) override {
    return std::make_unique<EndsStream>(std::move(callbacks), kFirstCounter, kLastCounter);
  }
};

class ScreenCaptureEnds : public testing::ScreenRoadFixture {
 protected:
  void SetUp() override {
    app::testing::core_application();
    open_road(backend_);
  }
  void TearDown() override { close_road(); }

  std::shared_ptr<EndsBackend> backend_ = std::make_shared<EndsBackend>();
};

TEST_F(ScreenCaptureEnds, TheVideoStartsOnTheFirstPictureAndEndsOnTheLastInTheirOwnSlots) {
  ScreenVideoRequest request;
  request.target = make_display_target(display_);
  auto started = run(coordinator_->start(request));
  ASSERT_TRUE(started.result) << app::description(started.result.error());
  pass_time(std::chrono::milliseconds(400));
  auto stopped = run(coordinator_->stop());
  ASSERT_TRUE(stopped.result && *stopped.result);
  const bridge::CaptureItem item = **stopped.result;
  ASSERT_TRUE(item.video_path) << item.error.value_or("");

  const auto pictures = decode_pictures(*item.video_path);
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(pictures.front().pts, 0) << "the first slot has no picture";
  EXPECT_EQ(pictures.front().counter(), EndsBackend::kFirstCounter);
  EXPECT_EQ(pictures.back().counter(), EndsBackend::kLastCounter) << "the last picture is lost";
  // The last picture fills the capture's last slot.
  EXPECT_EQ(std::lround(pictures.back().seconds * 30),
            static_cast<long>(item.duration_ns / kVideoSlotNs));
}

}  // namespace
}  // namespace pellix::platform::screen
