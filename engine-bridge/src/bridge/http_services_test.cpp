// The engine client opened with the HTTP model services at a local HTTPS server: the typed
// refresh reads the service's models from it when its CA is the one trusted, and ends with the
// provider's failure when the server's certificate chains to another CA. Its calls asked twice at
// once, while the engine shuts down and after it has, each answer, refused in words.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>

#include "bridge/engine_client.h"
#include "bridge/screen_settings.h"
#include "bridge/testing/fixed_key_store.h"
#include "pellix_testing/https_test_server.h"
#include "platform/media/native_codecs.h"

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

// A client in `dir` whose HTTP services are `server`'s, trusting `anchors`, with a key for
// Command Code.
EngineResult<std::unique_ptr<EngineClient>> open_with_services(const QTemporaryDir& dir,
                                                               const HttpsTestServer& server,
                                                               const std::string& anchors) {
  EngineServices services;
  services.http_services =
      HttpServices{server.base() + "/zen/go/v1", server.base() + "/provider/v1", anchors};
  auto client = EngineClient::create(dir.filePath("library").toStdString(),
                                     platform::media::make_native_audio_codec(),
                                     AppEnvironment::dev, services);
  if (!client) return client;
  EngineClient::ProviderSetup setup;
  setup.command_code_store = std::make_shared<testing::FixedKeyStore>("sk-bridge-0001");
  EXPECT_TRUE((*client)->set_up_providers(setup));
  return client;
}

EngineResult<ProviderSnapshot> refresh_command_code(const HttpsTestServer& server,
                                                    const std::string& anchors) {
  QTemporaryDir dir;
  auto client = open_with_services(dir, server, anchors);
  if (!client) return std::unexpected(client.error());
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
  EXPECT_NE(refused.error().message().find("provider_certificate_refused"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(EngineClientHttpServices, CallsTwiceDuringAndAfterShutdownAnswerWithoutHarm) {
  HttpsTestServer server(http_services_models);
  QTemporaryDir dir;
  auto opened = open_with_services(dir, server, server.ca_pem());
  ASSERT_TRUE(opened) << opened.error().message();
  EngineClient& client = **opened;
  const ScreenFrame frame{"nothing", 1, 1, 0, "frame"};
  const ScreenSettings settings = default_screen_settings_record();
  // A refused answer says why in words; nothing is left unanswered.
  const auto refused_clearly = [](const auto& answer) {
    return answer || !answer.error().message().empty();
  };

  // Twice at once: the second refresh either runs after the first or is refused as busy.
  auto first = client.refresh_provider("command-code");
  auto second = client.refresh_provider("command-code");
  for (auto* refreshing : {&first, &second}) {
    const auto answer = refreshing->result();
    if (!answer) {
      EXPECT_NE(answer.error().message().find("provider_busy"), std::string::npos)
          << answer.error().message();
    }
  }
  for (int i = 0; i < 2; ++i) {
    const auto planned = client.analyze_current_screen(frame, settings, {}).result();
    ASSERT_FALSE(planned);
    EXPECT_TRUE(refused_clearly(planned));
  }

  // Asked while the engine shuts down, and the shutdown asked twice.
  auto down = client.shutdown();
  auto refreshing = client.refresh_provider("command-code");
  auto planning = client.analyze_current_screen(frame, settings, {});
  auto down_again = client.shutdown();
  down.waitForFinished();
  down_again.waitForFinished();
  EXPECT_TRUE(refused_clearly(refreshing.result()));
  EXPECT_TRUE(refused_clearly(planning.result()));

  // After it: every call is refused as closed.
  const auto refreshed_late = client.refresh_provider("command-code").result();
  ASSERT_FALSE(refreshed_late);
  EXPECT_EQ(refreshed_late.error().kind(), EngineFailureKind::closed);
  const auto planned_late = client.analyze_current_screen(frame, settings, {}).result();
  ASSERT_FALSE(planned_late);
  EXPECT_EQ(planned_late.error().kind(), EngineFailureKind::closed);
}

}  // namespace
}  // namespace pellix::bridge
