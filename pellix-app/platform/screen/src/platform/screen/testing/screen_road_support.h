#pragma once

// What the screen road tests capture through: an engine over a private library with the real
// audio and video codecs, saving what it captures, and a screen capture coordinator on the
// backend under test (X11 or the Wayland portal).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "capture/testing/event_loop.h"
#include "platform/media/native_codecs.h"
#include "platform/screen/screen_backend.h"
#include "platform/screen/screen_capture_coordinator.h"
#include "platform/screen/screen_frame_store.h"

namespace pellix::platform::screen::testing {

class ScreenRoadFixture : public ::testing::Test {
 protected:
  // The engine and the coordinator on `backend`; display_ is its first display. Fails the test
  // where a piece does not come up.
  void open_road(std::shared_ptr<ScreenBackend> backend) {
    char name[] = "/tmp/pellix-screen-XXXXXX";
    dir_ = mkdtemp(name);
    auto created = bridge::EngineClient::create(
        dir_ / "library", platform::media::make_native_audio_codec(), bridge::AppEnvironment::dev);
    ASSERT_TRUE(created) << created.error().message();
    client_ = std::move(*created);
    video_ = platform::media::make_native_video_codec();
    ASSERT_TRUE(client_->install_visual_providers(nullptr, video_).result());
    ASSERT_TRUE(client_->set_save_behavior(bridge::SaveBehavior::save).result());
    backend_ = std::move(backend);
    frames_ = std::make_shared<ScreenFrameStore>();
    coordinator_ = ScreenCaptureCoordinator::create(
        {client_.get(), frames_, video_, backend_, nullptr, nullptr});
    auto displays = backend_->displays();
    ASSERT_TRUE(displays) << displays.error();
    ASSERT_FALSE(displays->empty());
    display_ = displays->front();
  }
  void close_road() {
    if (coordinator_) app::testing::run(coordinator_->shutdown());
    coordinator_.reset();
    if (client_) client_->shutdown().waitForFinished();
    client_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }

  std::filesystem::path dir_;
  std::unique_ptr<bridge::EngineClient> client_;
  std::shared_ptr<platform::media::ScreenVideoCodec> video_;
  std::shared_ptr<ScreenBackend> backend_;
  std::shared_ptr<ScreenFrameStore> frames_;
  std::shared_ptr<ScreenCaptureCoordinator> coordinator_;
  DisplayInfo display_;
};

}  // namespace pellix::platform::screen::testing
