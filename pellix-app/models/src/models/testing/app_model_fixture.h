#pragma once

// The root model's tests' fixture: start-up dependencies over scripted audio devices and a real
// engine in a temporary folder, made to fail where a test asks, and an updater that asks the
// model how busy it is.

#include <gtest/gtest.h>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "capture/testing/fake_capture.h"
#include "models/app_model.h"
#include "models/testing/counting_updater.h"
#include "models/testing/engine_models.h"
#include "models/testing/held_documents.h"
#include "platform/media/native_codecs.h"

namespace pellix::app::testing {

// The outcome of an engine operation the test asks for itself.
template <class T>
T settled(QFuture<T> future) {
  future.waitForFinished();
  return future.result();
}

// Where a start-up is made to fail.
enum class StartFailure { none, make_client, install_documents, screen_side };

class ModelTest : public ScriptedDevicesTest {
 protected:
  AppStartupDependencies dependencies(StartFailure failure = StartFailure::none) {
    AppStartupDependencies startup;
    const std::filesystem::path library = dir_.filePath("library").toStdString();
    startup.directory = [library] { return library; };
    const std::string held_file = dir_.filePath("held.txt").toStdString();
    startup.make_client = [failure, held_file](const std::filesystem::path& directory)
        -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
      if (failure == StartFailure::make_client) {
        return std::unexpected(bridge::EngineFailure::failed("no engine here"));
      }
      auto client = bridge::EngineClient::create(
          directory, platform::media::make_native_audio_codec(), bridge::AppEnvironment::dev);
      if (!client || failure != StartFailure::install_documents) return client;
      // An import held by its reader: the engine refuses another reader while it runs.
      auto documents = std::make_shared<testing::HeldDocuments>();
      if (!settled((*client)->install_manual_document_provider(documents))) return client;
      auto input = settled((*client)->create_manual_input());
      if (!input) return client;
      std::ofstream(held_file) << "held";
      (void)(*client)->import_manual_file(input->id, "held.txt", bridge::ManualFileKind::text,
                                          held_file);
      EXPECT_TRUE(documents->wait_started());
      return client;
    };
    startup.capture = factory_;
    if (failure == StartFailure::screen_side) {
      startup.screen_capture = [](bridge::EngineClient*) -> QCoro::Task<ScreenCaptureSetup> {
        ScreenCaptureSetup refused;
        refused.failure = "the engine refused the screen's providers";
        co_return refused;
      };
    }
    return startup;
  }
  SettingsStore settings() { return SettingsStore(dir_.filePath("settings.json")); }
  // An available updater that asks `model` how busy the application is.
  UpdateController& updater(AppModel& model) {
    updates_ = std::make_unique<UpdateController>([this](UpdateController&) {
      return std::make_unique<testing::CountingFramework>(&updater_starts_, true);
    });
    updates_->start([&model] { return model.update_activity(); }, bridge::AppEnvironment::dev,
                    {QString::fromLatin1(testing::kTestFeed), testing::key_of(32)});
    EXPECT_TRUE(updates_->is_available());
    return *updates_;
  }

  void play(std::chrono::milliseconds duration) { testing::play(*factory_, duration); }
  template <class Done>
  bool play_until(Done done) {
    return testing::play_until(*factory_, done);
  }

  int updater_starts_ = 0;
  std::unique_ptr<UpdateController> updates_;
};
}  // namespace pellix::app::testing
