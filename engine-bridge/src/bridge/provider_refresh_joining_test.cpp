// A provider refresh asked while one of the same provider runs joins it: OpenCode Go's model
// list is held at a local HTTPS server, a second refresh is asked, and both get the one answer of
// the one request the service saw, its success or its failure. A shutdown while the joined
// refresh is still held ends, and so do both refreshes.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <thread>

#include "bridge/engine_client.h"
#include "bridge/testing/fixed_key_store.h"
#include "bridge/testing/http_client.h"
#include "pellix_testing/https_test_server.h"
#include "pellix_testing/model_service.h"

namespace pellix::bridge {
namespace {

using namespace std::chrono_literals;
using inference::testing::HeldModelService;
using inference::testing::HttpsTestServer;

// A client whose OpenCode Go is `server`, with a key, its library in `dir`.
std::unique_ptr<EngineClient> open_joining_client(const HttpsTestServer& server,
                                                  const QTemporaryDir& dir) {
  EngineClient::ProviderSetup setup;
  setup.go_store = std::make_shared<testing::FixedKeyStore>("sk-joining-0001");
  return testing::open_http_client(server, dir, setup);
}

// Asks two refreshes of OpenCode Go, the second once the first is held at the service.
std::pair<QFuture<EngineResult<ProviderSnapshot>>, QFuture<EngineResult<ProviderSnapshot>>>
refresh_twice(EngineClient& client, const HeldModelService& held) {
  auto first = client.refresh_provider("opencode-go");
  EXPECT_TRUE(held.asked_within(1, 30s));
  return {first, client.refresh_provider("opencode-go")};
}

// Whether `future` finished within `limit`.
template <class T>
bool joining_finished_within(const QFuture<T>& future, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!future.isFinished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return future.isFinished();
}

TEST(ProviderRefreshJoining, ARefreshAskedWhileOneRunsGetsItsAnswer) {
  struct Case {
    const char* name;
    int status;
    bool succeeds;
  };
  const Case kCases[] = {{"a list", 200, true}, {"a refused key", 401, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HeldModelService held;
    HttpsTestServer server(held.handler());
    QTemporaryDir dir;
    auto client = open_joining_client(server, dir);
    ASSERT_TRUE(client);

    auto [first, second] = refresh_twice(*client, held);
    EXPECT_FALSE(second.isFinished());
    held.release(c.status);
    const auto first_answer = first.result();
    const auto second_answer = second.result();
    EXPECT_EQ(first_answer.has_value(), c.succeeds)
        << (first_answer ? "" : first_answer.error().message());
    EXPECT_EQ(second_answer.has_value(), c.succeeds)
        << (second_answer ? "" : second_answer.error().message());
    if (!first_answer && !second_answer) {
      EXPECT_EQ(second_answer.error().message(), first_answer.error().message());
    }
    EXPECT_EQ(held.asked(), 1);
    // Once it ended, a refresh runs anew.
    EXPECT_EQ(client->refresh_provider("opencode-go").result().has_value(), c.succeeds);
    EXPECT_EQ(held.asked(), 2);
    client->shutdown().waitForFinished();
  }
}

TEST(ProviderRefreshJoining, AShutdownDuringAHeldJoinedRefreshEnds) {
  HeldModelService held;
  HttpsTestServer server(held.handler());
  QTemporaryDir dir;
  auto client = open_joining_client(server, dir);
  ASSERT_TRUE(client);
  auto [first, second] = refresh_twice(*client, held);
  auto down = client->shutdown();
  const bool ended = joining_finished_within(down, 30s);
  // The service lets go either way, so that a shutdown that waits for it still ends the test.
  held.release(200);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(joining_finished_within(first, 30s));
  EXPECT_TRUE(joining_finished_within(second, 30s));
  down.waitForFinished();
}

}  // namespace
}  // namespace pellix::bridge
