#pragma once

// The bridge tests' engine client whose two HTTP model services are a local HTTPS server, with
// the given key stores registered.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>
#include <string>

#include "bridge/engine_client.h"
#include "pellix_testing/https_test_server.h"
#include "platform/media/native_codecs.h"

namespace pellix::bridge::testing {

// None (and a test failure) when the engine did not open or took a store back.
inline std::unique_ptr<EngineClient> open_http_client(
    const inference::testing::HttpsTestServer& server, const QTemporaryDir& dir,
    const EngineClient::ProviderSetup& setup) {
  EngineServices services;
  services.http_services =
      HttpServices{server.base() + "/zen/go/v1", server.base() + "/provider/v1", server.ca_pem()};
  auto client = EngineClient::create(dir.filePath("library").toStdString(),
                                     platform::media::make_native_audio_codec(),
                                     AppEnvironment::dev, services);
  EXPECT_TRUE(client) << client.error().message();
  if (!client) return nullptr;
  const auto set_up = (*client)->set_up_providers(setup);
  EXPECT_TRUE(set_up) << set_up.error().message();
  if (!set_up) return nullptr;
  return std::move(*client);
}

}  // namespace pellix::bridge::testing
