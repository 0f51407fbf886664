// The engine client opened with the HTTP model services at a local HTTPS server: the typed
// refresh reads the service's models from it when its CA is the one trusted, and ends with the
// provider's failure when the server's certificate chains to another CA.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>

#include "bridge/engine_client.h"
#include "bridge/native_codecs.h"
#include "bridge/testing/fixed_key_store.h"
#include "pellix_testing/https_test_server.h"

namespace pellix::bridge {
namespace {

using inference::testing::HttpsTestServer;
using inference::testing::ReceivedRequest;
using inference::testing::TestConnection;

void http_services_models(const ReceivedRequest& request, TestConnection& connection) {
  if (request.target.ends_with("/models")) {
    connection.respond(200, {{"content-type", "application/json"}},
                       R"({"data":[{"id":"gpt-5.5"}]})");
  } else {
    connection.respond(404, {}, "{}");
  }
}

EngineResult<ProviderSnapshot> refresh_command_code(const HttpsTestServer& server,
                                                    const std::string& anchors) {
  QTemporaryDir dir;
  EngineServices services;
  services.http_services =
      HttpServices{server.base() + "/zen/go/v1", server.base() + "/provider/v1", anchors};
  auto client = EngineClient::create(dir.filePath("library").toStdString(),
                                     make_native_audio_codec(), AppEnvironment::dev, services);
  if (!client) return std::unexpected(client.error());
  EngineClient::ProviderSetup setup;
  setup.command_code_store = std::make_shared<testing::FixedKeyStore>("sk-bridge-0001");
  EXPECT_TRUE((*client)->set_up_providers(setup));
  auto refreshed = (*client)->refresh_provider("command-code").result();
  (*client)->shutdown().waitForFinished();
  return refreshed;
}

TEST(EngineClientHttpServices, ATrustedLocalServiceRefreshesAndAStrangersCertificateFails) {
  HttpsTestServer server(http_services_models);
  HttpsTestServer stranger(http_services_models);

  auto trusted = refresh_command_code(server, server.ca_pem());
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->id, "command-code");
  EXPECT_EQ(trusted->state, "available");
  EXPECT_TRUE(provider_available(*trusted));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/provider/v1/models");

  auto refused = refresh_command_code(server, stranger.ca_pem());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("provider_refresh_failed"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace pellix::bridge
