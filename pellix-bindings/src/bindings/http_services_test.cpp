// The HTTP model services' addresses and trust through the UI side's constructor: the engine it
// opens reads a service's model list from the configured local server when that server's CA is
// the one trusted, and fails the refresh as the provider when another CA is.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "bindings/engine_handle.h"
#include "bindings/foreign_credentials.h"
#include "bindings/testing/scripted_audio_codec.h"
#include "pellix_testing/https_test_server.h"

namespace pellix::bindings {
namespace {

using inference::testing::HttpsTestServer;
using inference::testing::ReceivedRequest;
using inference::testing::TestConnection;

// Holds a fixed key: read always finds it, while write and remove report success and change
// nothing. The refresh therefore never fails for want of a key.
class OneKeyStore final : public ForeignApiKeyCredentialStore {
 public:
  std::expected<std::optional<std::string>, wire::FfiAnalysisError> read() override {
    return std::string("sk-bindings-0001");
  }
  std::expected<void, wire::FfiAnalysisError> write(std::string) override { return {}; }
  std::expected<void, wire::FfiAnalysisError> remove() override { return {}; }
};

// Turns a callback-style call into a blocking one. The callback refers to the promise on this
// stack frame, which stays alive because get() waits for the answer; a callback that never comes
// would hang the test. T cannot be deduced and has to be named by the caller.
template <class T, class Start>
ApiResult<T> http_services_wait(Start start) {
  std::promise<ApiResult<T>> promise;
  auto future = promise.get_future();
  start([&promise](ApiResult<T> result) { promise.set_value(std::move(result)); });
  return future.get();
}

// Opens an engine whose services are `server`'s, trusting `anchors`, and refreshes Command Code.
ApiResult<std::string> refresh_through(const HttpsTestServer& server, const std::string& anchors) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char name[] = "/tmp/pellix-bindings-services-XXXXXX";
  const std::filesystem::path dir = mkdtemp(name);
  // Both services live on the one test server and differ only in path, so the path of a received
  // request tells which service was asked.
  FfiEngineConfig config{dir.string(), FfiAppEnvironment::Dev,
                         wire::FfiHttpServicesConfig{server.base() + "/zen/go/v1",
                                                     server.base() + "/provider/v1", anchors}};
  auto opened = EngineHandle::create(config, std::make_shared<testing::ScriptedAudioCodec>());
  if (!opened) return std::unexpected(opened.error());
  auto& engine = **opened;
  auto installed = engine.configure_api_key_credentials(FfiApiKeyProvider::CommandCode,
                                                        std::make_shared<OneKeyStore>());
  EXPECT_TRUE(installed);
  auto refreshed = http_services_wait<std::string>(
      [&](auto done) { engine.refresh_provider("command-code", std::move(done)); });
  // The order matters: the shutdown is waited for, then the engine is destroyed, and only then
  // does its folder go. `refreshed` is a value of its own and outlives all three.
  EXPECT_TRUE(http_services_wait<void>([&](auto done) { engine.shutdown(std::move(done)); }));
  opened->reset();
  std::filesystem::remove_all(dir);
  return refreshed;
}

// Answers every path ending in /models with a list of one model, m-1, and any other path with 404.
void models_only(const ReceivedRequest& request, TestConnection& connection) {
  if (request.target.ends_with("/models")) {
    connection.respond(200, {{"content-type", "application/json"}}, R"({"data":[{"id":"m-1"}]})");
  } else {
    connection.respond(404, {}, "{}");
  }
}

TEST(HttpServicesThroughTheBinding, TheTrustedLocalServerAnswersAndAStrangersCaIsRefused) {
  HttpsTestServer server(models_only);
  // Never contacted: it only lends a CA certificate that did not sign the first server's.
  HttpsTestServer stranger(models_only);

  auto trusted = refresh_through(server, server.ca_pem());
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_NE(trusted->find(R"("state":"available")"), std::string::npos) << *trusted;
  ASSERT_EQ(server.requests().size(), 1u);
  // The configured base /provider/v1 plus /models, which shows that the refresh used the second
  // address and not /zen/go/v1.
  EXPECT_EQ(server.requests()[0].target, "/provider/v1/models");

  auto refused = refresh_through(server, stranger.ca_pem());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("provider_certificate_refused"), std::string::npos)
      << refused.error().text();
  // Still the one request of the trusted run: the refused certificate ended the connection before
  // any HTTP request was received.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpServicesThroughTheBinding, APlainHttpAddressIsRefusedAtTheOpening) {
  HttpsTestServer server(models_only);
  char name[] = "/tmp/pellix-bindings-services-XXXXXX";
  const std::filesystem::path dir = mkdtemp(name);
  auto opened = EngineHandle::create(
      FfiEngineConfig{dir.string(), FfiAppEnvironment::Dev,
                      wire::FfiHttpServicesConfig{"http://127.0.0.1:9/zen/go/v1",
                                                  server.base() + "/provider/v1", server.ca_pem()}},
      std::make_shared<testing::ScriptedAudioCodec>());
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().text().find("must be an https address"), std::string::npos)
      << opened.error().text();
  // No engine was opened, so the folder can go without a shutdown.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pellix::bindings
