// The two ends of a saved screen video: the first slot shows the first picture the stream
// delivered, and the last slot the last one. The stream is scripted, so the pictures and the
// moment each arrives are the test's; the engine, the coordinator and the H.264 codec with its
// own frame clock are the real ones.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/testing/event_loop.h"
#include "platform/media/native_video_stream.h"
#include "platform/media/video_test_support.h"
#include "platform/screen/pipewire_stream.h"
#include "platform/screen/portal_request.h"
#include "platform/screen/testing/screen_road_support.h"

namespace pellix::platform::screen {
namespace {

using app::testing::pass_time;
using app::testing::pass_until;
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
    return open_stream(std::move(callbacks));
  }

  // What a start gives; a test may script another stream, or a refusal.
  std::function<ScreenResult<std::unique_ptr<ScreenStream>>(StreamCallbacks)> open_stream =
      [](StreamCallbacks callbacks) -> ScreenResult<std::unique_ptr<ScreenStream>> {
    return std::make_unique<EndsStream>(std::move(callbacks), kFirstCounter, kLastCounter);
  };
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

// A stream as a desktop may give it: a number of pictures once it has started (none, as KWin's
// virtual output gives a display cast), then perhaps its end, told from the stream's side.
class ScriptedEndStream final : public ScreenStream {
 public:
  ScriptedEndStream(StreamCallbacks callbacks, std::uint32_t pictures,
                    std::optional<std::string> failure) {
    for (std::uint32_t n = 1; n <= pictures; ++n) {
      const auto image = counter_image(kEndsWidth, kEndsHeight, n);
      callbacks.frame({image.pixels, image.size, image.width, image.height, image.stride});
      ++delivered_;
    }
    if (failure) callbacks.failed(std::move(*failure));
  }
  void stop() override {}
  std::uint64_t frames_delivered() const override { return delivered_; }
  std::uint64_t frames_skipped() const override { return 0; }

 private:
  std::uint64_t delivered_ = 0;
};

class ScreenCaptureWithoutPictures : public ScreenCaptureEnds {
 protected:
  void SetUp() override {
    ScreenCaptureEnds::SetUp();
    ASSERT_TRUE(client_->set_save_behavior(bridge::SaveBehavior::ask).result());
  }

  std::vector<bridge::CaptureItem> items() {
    auto listed = client_->capture_items().result();
    EXPECT_TRUE(listed) << listed.error().message();
    return listed ? *listed : std::vector<bridge::CaptureItem>{};
  }
};

// A video whose stream gave no picture at all, stopped by the user or ended by the desktop,
// leaves no item and no keep question, and says why; one whose start failed neither. One that
// captured pictures before its end keeps them and asks.
TEST_F(ScreenCaptureWithoutPictures, LeavesNoItemWhileOneWithPicturesKeepsThem) {
  struct Case {
    const char* name;
    std::uint32_t pictures;
    std::optional<std::string> failure;
    std::optional<std::string> refusal;
    bool kept;
  };
  const Case kCases[] = {
      {"no picture, stopped", 0, std::nullopt, std::nullopt, false},
      {"no picture, sharing ended", 0, kSharingEndedText, std::nullopt, false},
      {"start refused", 0, std::nullopt, kPortalFailedText, false},
      {"pictures, sharing ended", 3, kSharingEndedText, std::nullopt, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    backend_->open_stream =
        [c](StreamCallbacks callbacks) -> ScreenResult<std::unique_ptr<ScreenStream>> {
      if (c.refusal) return std::unexpected(*c.refusal);
      return std::make_unique<ScriptedEndStream>(std::move(callbacks), c.pictures, c.failure);
    };
    ScreenVideoRequest request;
    request.target = make_display_target(display_);
    auto started = run(coordinator_->start(request));
    const std::optional<std::string> said =
        c.kept ? c.failure : std::optional<std::string>(media::kNoScreenFramesText);
    if (c.refusal) {
      ASSERT_FALSE(started.result);
      EXPECT_EQ(app::description(started.result.error()), *c.refusal);
    } else if (c.failure) {
      ASSERT_TRUE(started.result) << app::description(started.result.error());
      // The desktop's end stops the capture by itself; a stop then shares that one or finds
      // nothing running.
      EXPECT_TRUE(pass_until([&] { return coordinator_->telemetry().error == said; }))
          << coordinator_->telemetry().error.value_or("no error");
      auto stopped = run(coordinator_->stop());
      (void)stopped;
      EXPECT_EQ(coordinator_->telemetry().error, said);
    } else {
      ASSERT_TRUE(started.result) << app::description(started.result.error());
      pass_time(std::chrono::milliseconds(300));
      auto stopped = run(coordinator_->stop());
      ASSERT_FALSE(stopped.result);
      EXPECT_EQ(app::description(stopped.result.error()), media::kNoScreenFramesText);
      EXPECT_EQ(coordinator_->telemetry().error, said);
    }
    EXPECT_EQ(coordinator_->telemetry().dropped_item_id.has_value(), !c.kept && !c.refusal);
    const auto listed = items();
    if (!c.kept) {
      EXPECT_TRUE(listed.empty()) << listed.size() << " items left";
      continue;
    }
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed.front().media_retention, bridge::MediaRetentionState::awaiting_decision);
    ASSERT_TRUE(listed.front().video_path);
    EXPECT_FALSE(decode_pictures(*listed.front().video_path).empty());
    ASSERT_TRUE(client_->discard_capture(listed.front().id).result());
  }
}

}  // namespace
}  // namespace pellix::platform::screen
