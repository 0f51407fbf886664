#pragma once

// A real engine in a test's temporary folder, with the on-device services the test hands it;
// shut down when the holder goes.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>

#include "bridge/engine_client.h"
#include "platform/media/native_codecs.h"

namespace pellix::app::testing {

class EngineInFolder {
 public:
  ~EngineInFolder() {
    if (client_) client_->shutdown().waitForFinished();
  }
  // Opens the engine (again, after shutting down the one held) in `dir`'s "library".
  bridge::EngineClient& open(const QTemporaryDir& dir, bridge::EngineServices services = {}) {
    if (client_) client_->shutdown().waitForFinished();
    auto client = bridge::EngineClient::create(dir.filePath("library").toStdString(),
                                               platform::media::make_native_audio_codec(),
                                               bridge::AppEnvironment::dev, std::move(services));
    EXPECT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    return *client_;
  }
  bridge::EngineClient* get() const { return client_.get(); }

 private:
  std::unique_ptr<bridge::EngineClient> client_;
};

}  // namespace pellix::app::testing
