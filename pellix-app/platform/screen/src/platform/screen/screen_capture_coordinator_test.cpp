// The screen road end to end: a real X server with windows of known content, the X11 backend,
// the coordinators, the real H.264 codec and a real engine library in a temporary folder. What
// is saved is decoded and checked picture by picture.

#include "platform/screen/screen_capture_coordinator.h"

#include <gtest/gtest.h>
#include <png.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "capture/testing/event_loop.h"
#include "platform/media/native_codecs.h"
#include "platform/screen/testing/listing_screen_backend.h"
#include "platform/screen/testing/screen_road_support.h"
#include "platform/screen/testing/screen_test_support.h"
#include "platform/screen/wayland_backend.h"
#include "platform/screen/window_preview_provider.h"
#include "platform/screen/x11_backend.h"

namespace pellix::platform::screen {
namespace {

namespace fs = std::filesystem;
using app::testing::pass_time;
using app::testing::pass_until;
using app::testing::run;
using namespace testing;

RgbPicture read_png(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  png_image read{};
  read.version = PNG_IMAGE_VERSION;
  RgbPicture picture;
  if (!png_image_begin_read_from_memory(&read, bytes.data(), bytes.size())) return picture;
  read.format = PNG_FORMAT_RGB;
  picture.width = static_cast<int>(read.width);
  picture.height = static_cast<int>(read.height);
  picture.rgb.resize(PNG_IMAGE_SIZE(read));
  if (!png_image_finish_read(&read, nullptr, picture.rgb.data(), 0, nullptr)) return {};
  return picture;
}

ScreenVideoRequest request(TargetPointer target) {
  ScreenVideoRequest request;
  request.target = std::move(target);
  return request;
}

// One X server, engine and coordinator per test; the windows of the pattern live for the suite.
class ScreenRoad : public ScreenRoadFixture {
 protected:
  static void SetUpTestSuite() {
    app::testing::core_application();
    desktop_ = CoveredDesktop::open(server_, covered_, cover_);
    ASSERT_TRUE(desktop_->ready()) << "Xvfb or the test windows did not come up";
  }
  static void TearDownTestSuite() { delete desktop_; }

  void SetUp() override { open(*server_); }
  void TearDown() override { close(); }

  void open(const XServer& server) {
    auto backend = make_x11_backend(server.display());
    ASSERT_TRUE(backend) << backend.error();
    open_road(*backend);
  }
  void close() { close_road(); }

  TargetPointer window_target(const TestWindow& window) {
    return test_window_target(*backend_, window);
  }

  // Records `target` for `duration` and returns the finished item.
  // How long a capture ran as seen from outside: at least from the start's answer to the stop's
  // request, at most from the start's request to the stop's answer (a loaded machine stretches
  // both beyond the time asked for).
  struct Span {
    double at_least_s = 0;
    double at_most_s = 0;
  };

  std::optional<bridge::CaptureItem> record(TargetPointer target,
                                            std::chrono::milliseconds duration,
                                            Span* span = nullptr) {
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const auto asked = Clock::now();
    auto started = run(coordinator_->start(request(std::move(target))));
    if (!started.result) {
      ADD_FAILURE() << app::description(started.result.error());
      return std::nullopt;
    }
    const auto running = Clock::now();
    pass_time(duration);
    const auto stopping = Clock::now();
    auto stopped = run(coordinator_->stop());
    if (span) *span = {seconds(stopping - running), seconds(Clock::now() - asked)};
    if (!stopped.result || !*stopped.result) {
      ADD_FAILURE() << "the stop returned no item";
      return std::nullopt;
    }
    return **stopped.result;
  }

  static CoveredDesktop* desktop_;
  static XServer* server_;
  static TestWindow* covered_;
  static TestWindow* cover_;
};

// The item once the engine has settled it (the capture's own stop may still be finishing it).
std::optional<bridge::CaptureItem> settled(bridge::EngineClient& client, const std::string& id) {
  std::optional<bridge::CaptureItem> item;
  pass_until(
      [&] {
        auto read = client.capture_item(id).result();
        if (read) item = *read;
        return read && read->state != bridge::ScreenState::capturing &&
               read->state != bridge::ScreenState::finalizing;
      },
      std::chrono::seconds(20));
  return item;
}

CoveredDesktop* ScreenRoad::desktop_ = nullptr;
XServer* ScreenRoad::server_ = nullptr;
TestWindow* ScreenRoad::covered_ = nullptr;
TestWindow* ScreenRoad::cover_ = nullptr;

TEST_F(ScreenRoad, ADisplayACoveredWindowAndARegionAreSavedAsVideosOfTheirContent) {
  struct Case {
    const char* name;
    std::function<TargetPointer()> target;
    int width, height;
    // Where a window's top-left corner shows in the picture, and which pattern it shows.
    int left, top, pattern;
  };
  const Case kCases[] = {
      {"display", [&] { return make_display_target(display_); }, 1280, 900, 300, 250, 1},
      {"covered window", [&] { return window_target(*covered_); }, 400, 300, 0, 0, 0},
      {"region",
       [&] {
         return make_region_target(display_, {280, 230, 300, 160});
       },
       300, 160, 20, 20, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<bridge::CaptureItem> item;
    VideoFacts video;
    // A busy machine drops frames (the benchmark counts them): a video too short to show the
    // window's counter going up is recorded again, for longer.
    for (const auto duration : {std::chrono::milliseconds(2000), std::chrono::milliseconds(6000)}) {
      Span span;
      item = record(c.target(), duration, &span);
      ASSERT_TRUE(item);
      EXPECT_EQ(item->state, bridge::ScreenState::ready) << item->error.value_or("");
      EXPECT_FALSE(item->error) << *item->error;
      ASSERT_TRUE(item->video_path);
      EXPECT_GE(item->duration_ns / 1e9, span.at_least_s - 0.5);
      EXPECT_LE(item->duration_ns / 1e9, span.at_most_s + 0.5);
      video = decode_video(*item->video_path);
      if (video.pictures.size() >= 20U) break;
    }
    EXPECT_EQ(video.width, c.width);
    EXPECT_EQ(video.height, c.height);
    EXPECT_EQ(video.frame_rate.num, 30 * video.frame_rate.den);
    ASSERT_GE(video.pictures.size(), 20U);
    // The stream's first picture was there when the capture's time began.
    EXPECT_EQ(std::lround(video.pictures.front().seconds * 30), 0) << "the first slot is empty";
    // The counter goes up through the video; its window repaints 30 times a second.
    std::uint32_t previous = video.pictures[5].counter(c.left, c.top);
    int advances = 0;
    for (std::size_t i = 6; i < video.pictures.size(); ++i) {
      const std::uint32_t counter = video.pictures[i].counter(c.left, c.top);
      EXPECT_GE(counter, previous) << "picture " << i;
      if (counter > previous) ++advances;
      previous = counter;
    }
    // A busy machine repaints the window less often than it is captured.
    EXPECT_GE(advances, 5);
    std::string why;
    const RgbPicture& last = video.pictures.back();
    EXPECT_TRUE(last.shows_pattern(c.pattern, c.left, c.top, 400, 300, 3, &why)) << why;
  }
  // Nothing of the captures stays in the frame store.
  EXPECT_EQ(frames_->frame_count(), 0U);
}

TEST_F(ScreenRoad, AScreenshotOfAWindowIsStoredAsAPngOfTheWindowsPixels) {
  const TargetPointer target = window_target(*covered_);
  ASSERT_TRUE(target);
  // The covered part is the window's own picture once it repainted after Composite took it.
  std::string why;
  ASSERT_TRUE(wait_until(
      [&] {
        auto taken =
            run(coordinator_->take_screenshot(target, bridge::default_screen_settings_record(),
                                              std::make_shared<ScreenRequestControl>()));
        if (!taken.result) {
          why = app::description(taken.result.error());
          return false;
        }
        EXPECT_EQ(taken.result->item.kind, bridge::CaptureKind::snapshot);
        EXPECT_EQ(taken.result->item.state, bridge::ScreenState::ready);
        if (!taken.result->item.image_path) {
          why = "no image";
          return false;
        }
        const RgbPicture png = read_png(*taken.result->item.image_path);
        EXPECT_EQ(png.width, 400);
        EXPECT_EQ(png.height, 300);
        return png.shows_pattern(0, 0, 0, 400, 300, 0, &why);
      },
      std::chrono::seconds(10)))
      << why;
  EXPECT_EQ(frames_->frame_count(), 0U);
}

// A screenshot the display system could not take, whatever the reason (the portal's failure or
// refusal, a declined dialog, content gone), leaves no item behind, also where new captures wait
// for a keep decision: there is no picture to keep or to ask about.
class ScreenshotFailures : public ScreenRoadFixture {
 protected:
  void SetUp() override {
    app::testing::core_application();
    open_road(backend_);
  }
  void TearDown() override { close_road(); }
  std::shared_ptr<ListingScreenBackend> backend_ = std::make_shared<ListingScreenBackend>(
      BackendKind::wayland_portal,
      std::vector<DisplayInfo>{{7, "screen", {0, 0, 640, 480}, 1, true}});
};

TEST_F(ScreenshotFailures, LeaveNoItemInTheLibrary) {
  for (const auto behavior : {bridge::SaveBehavior::ask, bridge::SaveBehavior::save}) {
    ASSERT_TRUE(client_->set_save_behavior(behavior).result());
    for (const char* refusal : {kContentUnavailableText, kScreenSharingDeclinedText,
                                kPortalScreenshotFailedText, kDisplayServerLostText}) {
      SCOPED_TRACE(refusal);
      backend_->refuse_with(refusal);
      auto shot = run(coordinator_->take_screenshot(make_display_target(display_),
                                                    bridge::default_screen_settings_record(),
                                                    std::make_shared<ScreenRequestControl>()));
      ASSERT_FALSE(shot.result);
      EXPECT_FALSE(app::is_cancelled(shot.result.error()));
    }
  }
  auto items = client_->capture_items().result();
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty()) << items->size() << " items kept";
  EXPECT_EQ(frames_->frame_count(), 0U);
}

TEST_F(ScreenRoad, ASecondStartIsRefusedAndConcurrentStopsShareOneItem) {
  auto started = run(coordinator_->start(request(make_display_target(display_))));
  ASSERT_TRUE(started.result) << app::description(started.result.error());
  auto again = run(coordinator_->start(request(make_display_target(display_))));
  ASSERT_FALSE(again.result);
  EXPECT_EQ(app::description(again.result.error()), kScreenCaptureActiveText);
  EXPECT_EQ(coordinator_->telemetry().item_id, started.result->id);
  pass_time(std::chrono::milliseconds(600));
  auto first = coordinator_->stop();
  auto second = coordinator_->stop();
  auto one = run(std::move(first));
  auto two = run(std::move(second));
  ASSERT_TRUE(one.result && *one.result);
  ASSERT_TRUE(two.result && *two.result);
  EXPECT_EQ(**one.result, **two.result);
  EXPECT_EQ((*one.result)->id, started.result->id);
  auto none = run(coordinator_->stop());
  ASSERT_TRUE(none.result);
  EXPECT_FALSE(*none.result);
  EXPECT_FALSE(coordinator_->telemetry().item_id);
}

TEST_F(ScreenRoad, AnEmptyRegionIsRefusedAndLeavesTheCoordinatorReady) {
  auto started = run(coordinator_->start(request(make_region_target(display_, {10, 10, 0, 40}))));
  ASSERT_FALSE(started.result);
  EXPECT_EQ(app::description(started.result.error()), kEmptyRegionText);
  EXPECT_FALSE(coordinator_->telemetry().item_id);
  const auto item =
      record(make_region_target(display_, {0, 0, 64, 64}), std::chrono::milliseconds(500));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->state, bridge::ScreenState::ready);
}

TEST_F(ScreenRoad, AWindowThatClosesMidCaptureEndsTheCaptureSayingSoAndKeepsWhatWasCaptured) {
  TestWindow closing(*server_, "PellixPatternC", "Closing window", 700, 100, 200, 150, 0);
  ASSERT_TRUE(closing.ready());
  auto started = run(coordinator_->start(request(window_target(closing))));
  ASSERT_TRUE(started.result) << app::description(started.result.error());
  pass_time(std::chrono::milliseconds(1500));
  closing.close();
  // The pump notices within its period and stops the capture itself.
  ASSERT_TRUE(pass_until([&] { return !coordinator_->telemetry().item_id; }));
  EXPECT_EQ(coordinator_->telemetry().error.value_or(""), kContentUnavailableText);
  auto item = settled(*client_, started.result->id);
  ASSERT_TRUE(item);
  EXPECT_NE(item->state, bridge::ScreenState::capturing);
  EXPECT_NE(item->error.value_or("").find(kContentUnavailableText), std::string::npos)
      << item->error.value_or("");
  ASSERT_TRUE(item->video_path) << "what was captured is lost";
  const VideoFacts video = decode_video(*item->video_path);
  EXPECT_EQ(video.width, 200);
  EXPECT_GE(video.pictures.size(), 30U);
}

TEST_F(ScreenRoad, CurrentScreenAnalysesRunOneAtATimeAndLeaveOnlyTheLatestPicturesUntilTheStop) {
  auto started = run(coordinator_->start(request(make_region_target(display_, {0, 0, 320, 240}))));
  ASSERT_TRUE(started.result) << app::description(started.result.error());
  const std::string id = started.result->id;
  // A second request while one waits for its picture is refused.
  auto first = coordinator_->analyze_current_screen(bridge::default_screen_settings_record(), {});
  auto refused =
      run(coordinator_->analyze_current_screen(bridge::default_screen_settings_record(), {}));
  ASSERT_FALSE(refused.result);
  EXPECT_TRUE(app::is_cancelled(refused.result.error()));
  (void)run(std::move(first));
  for (int i = 0; i < 2; ++i) {
    (void)run(coordinator_->analyze_current_screen(bridge::default_screen_settings_record(), {}));
  }
  // Whatever the engine made of them, the item keeps its two latest pictures.
  EXPECT_EQ(frames_->frames_of(id).size(), 2U);
  auto stopped = run(coordinator_->stop());
  ASSERT_TRUE(stopped.result && *stopped.result);
  EXPECT_TRUE(frames_->frames_of(id).empty());
  // With no capture there is nothing to analyse.
  auto none =
      run(coordinator_->analyze_current_screen(bridge::default_screen_settings_record(), {}));
  ASSERT_FALSE(none.result);
  EXPECT_TRUE(app::is_cancelled(none.result.error()));
}

// An X server of its own with an engine and a coordinator over it, for tests that change the
// server or end it.
class ScreenRoadServer : public ScreenRoadFixture {
 protected:
  void open(const std::string& size) {
    app::testing::core_application();
    server_ = std::make_unique<XServer>(size);
    ASSERT_TRUE(server_->running());
    auto backend = make_x11_backend(server_->display());
    ASSERT_TRUE(backend);
    open_road(*backend);
  }
  void TearDown() override { close_road(); }

  std::unique_ptr<XServer> server_;
};

TEST_F(ScreenRoadServer, AServerThatGoesAwayEndsTheCaptureSayingSoAndKeepsWhatWasCaptured) {
  open("640x480x24");
  auto started = run(coordinator_->start(request(make_display_target(display_))));
  ASSERT_TRUE(started.result) << app::description(started.result.error());
  pass_time(std::chrono::milliseconds(1200));
  server_->stop();
  ASSERT_TRUE(pass_until([&] { return !coordinator_->telemetry().item_id; }));
  EXPECT_EQ(coordinator_->telemetry().error.value_or(""), kDisplayServerLostText);
  auto item = settled(*client_, started.result->id);
  ASSERT_TRUE(item);
  EXPECT_NE(item->error.value_or("").find(kDisplayServerLostText), std::string::npos);
  ASSERT_TRUE(item->video_path) << "what was captured is lost";
  EXPECT_EQ(decode_video(*item->video_path).width, 640);
}

// Makes the first output of the X server `width` x `height`: a mode of that size, the output's
// CRTC set to it, and the screen shrunk to match (Xvfb lists no other mode of its own).
bool resize_display_for_test(const std::string& display, std::uint16_t width,
                             std::uint16_t height) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  const auto disconnect = std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)>(
      c, [](xcb_connection_t* made) { xcb_disconnect(made); });
  if (xcb_connection_has_error(c) != 0) return false;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  std::unique_ptr<xcb_randr_get_screen_resources_reply_t, void (*)(void*)> resources(
      xcb_randr_get_screen_resources_reply(c, xcb_randr_get_screen_resources(c, screen->root),
                                           nullptr),
      std::free);
  if (!resources || xcb_randr_get_screen_resources_crtcs_length(resources.get()) < 1 ||
      xcb_randr_get_screen_resources_outputs_length(resources.get()) < 1) {
    return false;
  }
  const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_crtcs(resources.get())[0];
  xcb_randr_output_t output = xcb_randr_get_screen_resources_outputs(resources.get())[0];
  const std::string name = std::to_string(width) + "x" + std::to_string(height);
  xcb_randr_mode_info_t info{};
  info.width = width;
  info.height = height;
  info.htotal = width;
  info.vtotal = height;
  info.dot_clock = 60U * width * height;
  info.name_len = static_cast<std::uint16_t>(name.size());
  std::unique_ptr<xcb_randr_create_mode_reply_t, void (*)(void*)> mode(
      xcb_randr_create_mode_reply(
          c,
          xcb_randr_create_mode(c, screen->root, info, static_cast<std::uint32_t>(name.size()),
                                name.data()),
          nullptr),
      std::free);
  if (!mode) return false;
  if (auto* error =
          xcb_request_check(c, xcb_randr_add_output_mode_checked(c, output, mode->mode))) {
    std::free(error);
    return false;
  }
  std::unique_ptr<xcb_randr_set_crtc_config_reply_t, void (*)(void*)> set(
      xcb_randr_set_crtc_config_reply(
          c,
          xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, resources->config_timestamp, 0, 0,
                                    mode->mode, XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
          nullptr),
      std::free);
  if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) return false;
  auto* error = xcb_request_check(
      c, xcb_randr_set_screen_size_checked(c, screen->root, width, height, width / 4, height / 4));
  std::free(error);
  return error == nullptr;
}

// The display made smaller mid-capture (as a user changing the resolution does): the capture
// goes on without a failure, and what was captured before and after is saved as one playable
// video of the size it began with.
TEST_F(ScreenRoadServer, ADisplayThatShrinksMidCaptureKeepsWhatWasCapturedAsOnePlayableVideo) {
  open("1280x900x24");
  auto started = run(coordinator_->start(request(make_display_target(display_))));
  ASSERT_TRUE(started.result) << app::description(started.result.error());
  pass_time(std::chrono::milliseconds(1200));
  ASSERT_TRUE(resize_display_for_test(server_->display(), 1024, 768));
  auto resized = backend_->displays();
  ASSERT_TRUE(resized && !resized->empty());
  EXPECT_EQ(resized->front().bounds.width, 1024);
  pass_time(std::chrono::milliseconds(1500));
  // The capture goes on over the smaller display; nothing is reported as failed.
  const auto telemetry = coordinator_->telemetry();
  ASSERT_TRUE(telemetry.item_id.has_value()) << telemetry.error.value_or("");
  EXPECT_FALSE(telemetry.error.has_value()) << *telemetry.error;
  auto stopped = run(coordinator_->stop());
  ASSERT_TRUE(stopped.result && *stopped.result);
  const bridge::CaptureItem item = **stopped.result;
  EXPECT_EQ(item.state, bridge::ScreenState::ready);
  EXPECT_FALSE(item.error.has_value()) << *item.error;
  ASSERT_TRUE(item.video_path) << "what was captured is lost";
  // One stream of the size it began with, its pictures from before and after the change.
  const VideoFacts facts = decode_video(*item.video_path);
  EXPECT_EQ(facts.width, 1280);
  EXPECT_EQ(facts.height, 900);
  // 1.2 s before the change make 36 pictures at 30 per second: more than that shows pictures after
  // it, with room for the frames a loaded machine drops (81 when none are).
  EXPECT_GT(facts.pictures.size(), 36U) << "pictures after the change are missing";
}

}  // namespace
}  // namespace pellix::platform::screen
