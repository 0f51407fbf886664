// The application's models going away with their work under way, as when the window ends without
// the orderly termination: whatever that work was waiting for may still arrive on the event loop,
// and must find nothing of the gone models and their engine client (the sanitizer builds catch a
// use after free here).

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "capture/testing/event_loop.h"
#include "capture/testing/fake_capture.h"
#include "models/app_model.h"
#include "models/testing/engine_models.h"
#include "platform/media/native_codecs.h"

namespace pellix::app {
namespace {

using testing::run;

TEST(ModelLifetime, ModelsDestroyedMidRecordingStopTheDevicesAndNothingReachesTheGoneClient) {
  testing::core_application();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto factory = std::make_shared<testing::FakeFactory>();
  factory->set_microphones({{"mic-1", "Built-in", 1, true}});
  {
    AppModel model(SettingsStore(dir.filePath("settings.json")),
                   testing::engine_startup(dir, factory));
    run(model.start());
    model.recording().set_mode(RecordingMode::both);
    run(model.toggle_capture());
    ASSERT_TRUE(model.recording().recording_id());
    testing::play(*factory, std::chrono::milliseconds(300));
    // Work left waiting on the engine client when the models go: a refresh of every list, a
    // stop of the recording and the pump's next tick.
    model.refresh();
    model.recording().stop();
  }
  for (const auto& device : factory->made()) EXPECT_TRUE(device->stopped());
  // What the gone work waited for arrives now.
  testing::play(*factory, std::chrono::milliseconds(500));
}

TEST(ModelLifetime, ModelsDestroyedWhileTheRecordButtonOrARetryWaitsTouchNothingOfThemAfterwards) {
  testing::core_application();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto factory = std::make_shared<testing::FakeFactory>();
  factory->set_microphones({{"mic-1", "Built-in", 1, true}});
  AppStartupDependencies startup;
  const std::filesystem::path library = dir.filePath("library").toStdString();
  startup.directory = [library] { return library; };
  startup.make_client = [](const std::filesystem::path& directory) {
    return bridge::EngineClient::create(directory, platform::media::make_native_audio_codec(),
                                        bridge::AppEnvironment::dev);
  };
  startup.capture = factory;
  {
    AppModel model(SettingsStore(dir.filePath("settings.json")), startup);
    run(model.start());
    // The record button's start and a retry are still waiting on the engine when the models go.
    model.toggle_capture();
    model.retry_save("no-such-recording");
  }
  testing::play(*factory, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace pellix::app
