#pragma once

// What the tests over a real engine share: start-up dependencies that open the engine in a
// library folder with the given audio devices (scripted ones in a temporary folder for the model
// tests), and finished screenshots made through the engine client.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <QFuture>
#include <QTemporaryDir>

#include "capture/testing/event_loop.h"
#include "capture/testing/fake_capture.h"
#include "models/app_model.h"
#include "platform/media/native_codecs.h"

namespace pellix::app::testing {

// The engine operation's answer, waited for.
template <class T>
T answer_of(QFuture<T> future) {
  future.waitForFinished();
  return future.result();
}

// A real engine over `library`, recording from `devices`.
inline AppStartupDependencies live_startup(const std::filesystem::path& library,
                                           std::shared_ptr<CaptureFactory> devices) {
  AppStartupDependencies startup;
  startup.directory = [library] { return library; };
  startup.make_client = [](const std::filesystem::path& directory) {
    return bridge::EngineClient::create(directory, platform::media::make_native_audio_codec(),
                                        bridge::AppEnvironment::dev);
  };
  startup.capture = std::move(devices);
  return startup;
}

inline AppStartupDependencies engine_startup(const QTemporaryDir& dir,
                                             std::shared_ptr<FakeFactory> devices) {
  return live_startup(dir.filePath("library").toStdString(), std::move(devices));
}

// A temporary folder for the library and its settings, and scripted audio devices with one
// microphone: what a root model over a real engine starts from.
class ScriptedDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_application();
    ASSERT_TRUE(dir_.isValid());
    factory_ = std::make_shared<FakeFactory>();
    factory_->set_microphones({{"mic-1", "Built-in", 1, true}});
  }

  QTemporaryDir dir_;
  std::shared_ptr<FakeFactory> factory_;
};

// A finished one-pixel-square screenshot holding `image`, captured with `settings`; none when
// the engine refused.
inline std::optional<bridge::CaptureItem> finished_screenshot(
    bridge::EngineClient& client, std::vector<std::uint8_t> image,
    nlohmann::json settings = bridge::default_screen_settings()) {
  bridge::ScreenStart request;
  request.settings = std::move(settings);
  request.target.rect = {0, 0, 1, 1};
  request.target.title = "Screen";
  request.snapshot = true;
  request.width = 1;
  request.height = 1;
  auto started = answer_of(client.start_screen(request));
  if (!started) return std::nullopt;
  if (!answer_of(client.store_screen_image(started->id, std::move(image)))) return std::nullopt;
  auto finished = answer_of(client.finish_screen(started->id, 0, std::nullopt));
  if (!finished) return std::nullopt;
  return *finished;
}

}  // namespace pellix::app::testing
