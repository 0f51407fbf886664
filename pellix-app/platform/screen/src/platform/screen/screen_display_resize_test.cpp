// A display that changes size while it is recorded: the X server's screen is made smaller
// through RandR mid-capture (as a user changing the resolution does): the capture goes on without
// a failure, and what was captured before and after is saved as one playable video of the size
// it began with.

#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "bridge/native_codecs.h"
#include "capture/testing/event_loop.h"
#include "platform/screen/screen_capture_coordinator.h"
#include "platform/screen/testing/screen_test_support.h"
#include "platform/screen/x11_backend.h"

namespace pellix::platform::screen {
namespace {

namespace fs = std::filesystem;
using app::testing::pass_time;
using app::testing::pass_until;
using app::testing::run;
using namespace testing;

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

TEST(ScreenDisplayResize, ADisplayThatShrinksMidCaptureKeepsWhatWasCapturedAsOnePlayableVideo) {
  app::testing::core_application();
  XServer server("1280x900x24");
  ASSERT_TRUE(server.running());
  char name[] = "/tmp/pellix-screen-XXXXXX";
  const fs::path dir = mkdtemp(name);
  auto client = bridge::EngineClient::create(dir / "library", bridge::make_native_audio_codec(),
                                             bridge::AppEnvironment::dev);
  ASSERT_TRUE(client) << client.error().message();
  auto video = bridge::make_native_video_codec();
  ASSERT_TRUE((*client)->install_visual_providers(nullptr, video).result());
  ASSERT_TRUE((*client)->set_save_behavior(bridge::SaveBehavior::save).result());
  auto backend = make_x11_backend(server.display());
  ASSERT_TRUE(backend);
  auto displays = (*backend)->displays();
  ASSERT_TRUE(displays && !displays->empty());
  auto coordinator = ScreenCaptureCoordinator::create(
      {client->get(), std::make_shared<ScreenFrameStore>(), video, *backend, nullptr, nullptr});
  ScreenVideoRequest request;
  request.target = make_display_target(displays->front());
  auto started = run(coordinator->start(request));
  ASSERT_TRUE(started.result) << app::description(started.result.error());
  pass_time(std::chrono::milliseconds(1200));
  ASSERT_TRUE(resize_display_for_test(server.display(), 1024, 768));
  auto resized = (*backend)->displays();
  ASSERT_TRUE(resized && !resized->empty());
  EXPECT_EQ(resized->front().bounds.width, 1024);
  pass_time(std::chrono::milliseconds(1500));
  // The capture goes on over the smaller display; nothing is reported as failed.
  const auto telemetry = coordinator->telemetry();
  ASSERT_TRUE(telemetry.item_id.has_value()) << telemetry.error.value_or("");
  EXPECT_FALSE(telemetry.error.has_value()) << *telemetry.error;
  auto stopped = run(coordinator->stop());
  ASSERT_TRUE(stopped.result && *stopped.result);
  const bridge::CaptureItem item = **stopped.result;
  EXPECT_EQ(item.state, bridge::ScreenState::ready);
  EXPECT_FALSE(item.error.has_value()) << *item.error;
  ASSERT_TRUE(item.video_path) << "what was captured is lost";
  // One stream of the size it began with, its pictures from before and after the change.
  const VideoFacts facts = decode_video(*item.video_path);
  EXPECT_EQ(facts.width, 1280);
  EXPECT_EQ(facts.height, 900);
  EXPECT_GE(facts.pictures.size(), 60U) << "pictures after the change are missing";
  run(coordinator->shutdown());
  (*client)->shutdown().waitForFinished();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace pellix::platform::screen
