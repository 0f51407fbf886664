/*
 * Runs an HttpApiProvider against a local HTTPS server and an in-memory key store, and checks the
 * error texts, the snapshot and what the server received. Each test gets its own runtime, server
 * and provider; the provider has no key store until the test installs one. The test thread steers
 * the server's handler through atomics: status_ picks the answer to a generation, hold_ keeps a
 * started answer open, and running_ tells that one has begun. Tests that need a request in flight
 * start it with start_held and then cancel it, replace the key or shut the provider down.
 */
#include "inference/http_api_provider.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "inference/https_server_test_support.h"
#include "inference/key_store_test_support.h"
#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::inference {
namespace {

using namespace std::chrono_literals;
using core::AnalysisError;
using testing::HttpsTestServer;
using testing::ReceivedRequest;
using testing::TestConnection;
using testing::MemoryKeyStore;

// The key the store holds at the start of each test; outcome() searches error texts for it.
constexpr std::string_view kStoredKey = "sk-stored-0123456789";

// A whole event stream in three events: one piece of text, the finish reason "stop" and the
// closing [DONE]. The text goes into the JSON as it is, so it must hold nothing that needs
// escaping.
std::string chat_answer(const std::string& text) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + text +
         "\"}}]}\n\ndata: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}"
         "\n\ndata: [DONE]\n\n";
}

// The handler runs while the test thread waits or polls, so whatever both sides touch is atomic.
class HttpApiProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*runtime::Runtime::create(2, 1));
    server_ = std::make_unique<HttpsTestServer>(
        [this](const ReceivedRequest& request, TestConnection& c) { answer(request, c); });
    make_provider(http_api::Service::opencode_go);
  }
  void TearDown() override {
    // Set first, so that a handler still looping in answer() gets out and the server can be taken
    // down.
    release_ = true;
    // Some tests have shut the provider down already, so this also relies on a second shutdown
    // ending normally. The provider goes before the server and the runtime it works with.
    if (provider_) finish(provider_->shutdown());
    provider_.reset();
    server_.reset();
    runtime_.reset();
  }

  // Replaces the provider SetUp made. The new one has no key store, so a test that calls this
  // installs store_ afterwards. Both services get the same server under different paths.
  void make_provider(http_api::Service service, std::chrono::milliseconds limit = 300000ms) {
    HttpServicesConfig config;
    config.opencode_go_base = server_->base() + "/zen/go/v1";
    config.command_code_base = server_->base() + "/provider/v1";
    config.trust_anchors_pem = server_->ca_pem();
    config.request_limit = limit;
    provider_ = HttpApiProvider::create(service, config, runtime_->executor(),
                                        &runtime_->blocking_pool(), nullptr);
  }

  // Matches the end of the target, so one handler serves both services' paths. The models and
  // usage calls succeed whatever status_ says; status_ and hold_ act on generations alone.
  void answer(const ReceivedRequest& request, TestConnection& c) {
    if (request.target.ends_with("/models")) {
      c.respond(200, {{"content-type", "application/json"}},
                R"({"data":[{"id":"glm-5.1"},{"id":"kimi-k3"},{"id":"unknown-9"}]})");
      return;
    }
    if (request.target.ends_with("/usage")) {
      c.respond(200, {{"content-type", "application/json"}},
                R"({"usage":{"rolling":{"percent":40,"status":"ok"}}})");
      return;
    }
    if (status_ != 200) {
      c.respond(status_, {{"content-type", "application/json"}}, "{}");
      return;
    }
    // Set before the head goes out: start_held returns once the server has the request, though no
    // text has been sent yet.
    running_ = true;
    c.begin_chunked(200, {{"content-type", "text/event-stream"}});
    while (hold_ && !release_ && !c.peer_gone()) std::this_thread::sleep_for(5ms);
    c.chunk(chat_answer("Hi"));
    c.end_chunks();
    running_ = false;
  }

  // `key` names the request and is not the API key. It is what cancel() takes and what the server
  // sees in the x-opencode-request header.
  GenerationRequest request(std::string key, std::string model = "glm-5.1") {
    return {std::move(key),
            {"opencode-go", std::move(model), std::nullopt, records::InferenceSpeed::standard},
            "Be brief.",
            "Say hi",
            std::nullopt};
  }

  // Turns a result into one comparable string, such as "ok:Hi" or "AI cancelled". On the way it
  // checks that no error text gives away the stored key.
  std::string outcome(const GenerationResult& result) {
    if (result) return "ok:" + result->text;
    EXPECT_EQ(result.error().text().find(kStoredKey), std::string::npos);
    return result.error().text();
  }
  std::string generate(std::string key, std::string model = "glm-5.1") {
    auto result = runtime::testing::run_for(*runtime_, provider_->generate(request(key, model)));
    return result ? outcome(*result) : "timeout";
  }
  // A generation started on the runtime whose answer the server holds back until released.
  std::future<GenerationResult> start_held(std::string key) {
    // Stays set after the return, so a later generation is held as well until the test clears
    // hold_.
    hold_ = true;
    auto future = asio::co_spawn(runtime_->executor(), provider_->generate(request(std::move(key))),
                                 asio::use_future);
    while (!running_) std::this_thread::sleep_for(2ms);
    return future;
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = runtime::testing::run_for(*runtime_, std::move(task));
    EXPECT_TRUE(result);
    return std::move(*result);
  }
  bool finish(asio::awaitable<void> task) {
    return runtime::testing::finish_within(*runtime_, std::move(task));
  }
  // "ok" stands for success, so results without a value can be compared with error texts directly.
  static std::string text(const ProviderResult<void>& result) {
    return result ? "ok" : result.error().text();
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<HttpsTestServer> server_;
  std::shared_ptr<HttpApiProvider> provider_;
  std::shared_ptr<MemoryKeyStore> store_ = std::make_shared<MemoryKeyStore>(std::string(kStoredKey));
  std::atomic<int> status_{200};
  std::atomic<bool> hold_{false};
  // Unlike hold_, set in TearDown alone, to let go whatever a test left held.
  std::atomic<bool> release_{false};
  std::atomic<bool> running_{false};
};

TEST_F(HttpApiProviderTest, AGenerationNeedsTheStoreAndMakesTheProviderAvailable) {
  auto snapshot = provider_->snapshot();
  EXPECT_EQ(snapshot.state, "not_configured");
  EXPECT_EQ(snapshot.authentication, "api_key");
  EXPECT_EQ(snapshot.usage_availability, records::UsageAvailability::not_fetched);
  // Without a store there is no key to read, so the request ends as one that needs authentication,
  // and the server sees nothing.
  EXPECT_EQ(generate("g1"), "provider_authentication_required");
  EXPECT_TRUE(server_->requests().empty());

  ASSERT_TRUE(provider_->set_credential_store(store_));
  // Installing the store does not show that its key works: the state moves from "not_configured"
  // to "needs_auth", and the first answered generation makes it "available".
  EXPECT_EQ(provider_->snapshot().state, "needs_auth");
  EXPECT_EQ(text(provider_->set_credential_store(store_)), "AI failed: provider_busy");

  EXPECT_EQ(generate("g1"), "ok:Hi");
  EXPECT_EQ(provider_->snapshot().state, "available");
  EXPECT_EQ(server_->requests().at(0).header("x-opencode-request"), "g1");
  // Models outside the provider's list are refused before anything is sent.
  EXPECT_EQ(generate("g2", "no-such-model"), "provider_model_unavailable");
  EXPECT_EQ(server_->requests().size(), 1u);

  // The parts of the control interface meant for other kinds of provider: configure and login are
  // refused with a reason, while cancelling an unknown login succeeds.
  EXPECT_EQ(text(provider_->configure("/bin/true", "/tmp")), "AI failed: provider_uses_api_key");
  auto login = run(provider_->login());
  EXPECT_EQ(login.error().text(), "AI unavailable: provider_api_key_required");
  EXPECT_TRUE(run(provider_->cancel_login("any")));
}

TEST_F(HttpApiProviderTest, FailuresOfTheStoreAndTheServiceShowInTheSnapshot) {
  ASSERT_TRUE(provider_->set_credential_store(store_));
  store_->set_fail(true);
  EXPECT_EQ(generate("g1"), "AI failed: provider_credential_store_failed");
  store_->set_fail(false);

  // From here the store works and the service fails. The 401 leaves the provider in "needs_auth",
  // yet g3 is still sent and gets its 503, so that state does not block later requests.
  status_ = 401;
  EXPECT_EQ(generate("g2"), "provider_authentication_required");
  auto snapshot = provider_->snapshot();
  EXPECT_EQ(snapshot.state, "needs_auth");
  EXPECT_EQ(snapshot.error, "provider_authentication_required");

  status_ = 503;
  EXPECT_EQ(generate("g3"), "provider_outcome_unknown");
  EXPECT_EQ(provider_->snapshot().error, "provider_outcome_unknown");

  // One success clears the error the failures left behind.
  status_ = 200;
  EXPECT_EQ(generate("g4"), "ok:Hi");
  snapshot = provider_->snapshot();
  EXPECT_EQ(snapshot.state, "available");
  EXPECT_FALSE(snapshot.error);
}

// A refresh or a generation before any key was stored, or after the user removed it (a job
// queued for the provider then runs), leaves the provider waiting for one without calling that
// a refusal; a key the service refuses is one.
TEST_F(HttpApiProviderTest, NoKeyYetIsNotARefusedKey) {
  auto empty = std::make_shared<MemoryKeyStore>(std::nullopt);
  ASSERT_TRUE(provider_->set_credential_store(empty));
  // The refresh stops at the missing key, before its models call, although that call carries no
  // key; the server's list of requests stays empty.
  EXPECT_FALSE(run(provider_->refresh()));
  auto snapshot = provider_->snapshot();
  EXPECT_EQ(snapshot.state, "needs_auth");
  EXPECT_FALSE(snapshot.error) << *snapshot.error;
  EXPECT_EQ(generate("g0"), "provider_authentication_required");
  snapshot = provider_->snapshot();
  EXPECT_EQ(snapshot.state, "needs_auth");
  EXPECT_FALSE(snapshot.error) << *snapshot.error;
  EXPECT_TRUE(server_->requests().empty());

  // The same error text as for g0, but this time a key was sent and refused, so the snapshot must
  // name the error.
  ASSERT_TRUE(run(provider_->replace_api_key(std::string("sk-refused-key-1"))));
  status_ = 401;
  EXPECT_EQ(generate("g1"), "provider_authentication_required");
  snapshot = provider_->snapshot();
  EXPECT_EQ(snapshot.state, "needs_auth");
  EXPECT_EQ(snapshot.error, "provider_authentication_required");

  ASSERT_TRUE(run(provider_->replace_api_key(std::nullopt)));
  // Counted after the refused request, so that the comparison below shows g2 was turned away
  // without being sent.
  const auto asked = server_->requests().size();
  EXPECT_EQ(generate("g2"), "provider_authentication_required");
  snapshot = provider_->snapshot();
  EXPECT_EQ(snapshot.state, "needs_auth");
  EXPECT_FALSE(snapshot.error) << *snapshot.error;
  EXPECT_EQ(server_->requests().size(), asked);
}

TEST_F(HttpApiProviderTest, OneRequestPerKeyAndCancelWaitsForItsEnd) {
  ASSERT_TRUE(provider_->set_credential_store(store_));
  auto first = start_held("same");
  // The second request under a running key is refused and leaves the first one alone.
  EXPECT_EQ(generate("same"), "AI failed: provider_busy");
  // An unknown key is cancelled at once.
  EXPECT_TRUE(run(provider_->cancel("nobody")));
  EXPECT_TRUE(run(provider_->cancel("same")));
  // The cancel returned after the request had ended: its key is free again at once.
  hold_ = false;
  EXPECT_EQ(generate("same"), "ok:Hi");
  // Taken last on purpose: the cancel above had to be enough to end the first request and free its
  // key, without the test waiting on the future.
  ASSERT_TRUE(runtime::testing::ready_within(first));
  EXPECT_EQ(outcome(first.get()), "AI cancelled");
}

TEST_F(HttpApiProviderTest, TheKeyIsReplacedOnlyAfterRunningRequestsEnded) {
  struct Case {
    std::optional<std::string> key;
    const char* expected;
  };
  // No store is installed yet, so the error tells how far each key got. Seven and 4097 characters
  // or a space fail the check of the key itself; 8 and 4096 pass it and fail for want of a store,
  // which makes both bounds inclusive. Removing a key has nothing to check and fails on the store
  // too.
  const Case kRefused[] = {
      {"1234567", "AI failed: provider_invalid_api_key"},
      {std::string(4097, 'k'), "AI failed: provider_invalid_api_key"},
      {"with space-key", "AI failed: provider_invalid_api_key"},
      {"12345678", "AI failed: provider_credential_store_missing"},
      {std::string(4096, 'k'), "AI failed: provider_credential_store_missing"},
      {std::nullopt, "AI failed: provider_credential_store_missing"},
  };
  for (const auto& c : kRefused) {
    EXPECT_EQ(text(run(provider_->replace_api_key(c.key))), c.expected);
  }

  ASSERT_TRUE(provider_->set_credential_store(store_));
  auto held = start_held("g1");
  // Returns only after the held generation has ended, which is why that one reads as cancelled
  // below.
  EXPECT_TRUE(run(provider_->replace_api_key(std::string("sk-new-key-42"))));
  ASSERT_TRUE(runtime::testing::ready_within(held));
  EXPECT_EQ(outcome(held.get()), "AI cancelled");
  EXPECT_EQ(store_->changes(), std::vector<std::string>{"write sk-new-key-42"});
  // Storing a key proves nothing about it; the provider waits for a request to succeed.
  EXPECT_EQ(provider_->snapshot().state, "needs_auth");

  // While one replacement runs, another is refused and no request starts.
  store_->set_gate(false);
  // The closed gate keeps this write from finishing. Waiting for writing() makes sure the calls
  // below meet a replacement that is really under way.
  auto replaced = asio::co_spawn(runtime_->executor(),
                                 provider_->replace_api_key(std::string("sk-newer-key-43")),
                                 asio::use_future);
  while (!store_->writing()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(text(run(provider_->replace_api_key(std::nullopt))), "AI failed: provider_busy");
  // A generation meeting a replacement is told that authentication is needed, not that the
  // provider is busy.
  EXPECT_EQ(generate("g2"), "provider_authentication_required");
  store_->set_gate(true);
  ASSERT_TRUE(runtime::testing::ready_within(replaced));
  EXPECT_TRUE(replaced.get());

  // Logging out removes the key through the store, so a failing store makes it fail, and the
  // snapshot shows why.
  store_->set_fail(true);
  EXPECT_EQ(text(run(provider_->logout())), "AI failed: provider_credential_store_failed");
  EXPECT_EQ(provider_->snapshot().error, "provider_credential_store_failed");
  store_->set_fail(false);
  EXPECT_TRUE(run(provider_->logout()));
  EXPECT_EQ(store_->changes().back(), "remove");
}

TEST_F(HttpApiProviderTest, RefreshReplacesSnapshotAndModelsUnderOneKey) {
  ASSERT_TRUE(provider_->set_credential_store(store_));
  auto refreshed = run(provider_->refresh());
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_EQ(refreshed->state, "available");
  EXPECT_EQ(refreshed->usage_availability, records::UsageAvailability::available);
  ASSERT_EQ(refreshed->usage.size(), 1u);
  const auto models = provider_->models();
  // All three ids the server listed are kept in its order, including one made up for this test.
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[2].id, "unknown-9");
  // The refresh's list is what selections are checked against now.
  EXPECT_EQ(text(provider_->validate_model(
                {"opencode-go", std::string("minimax-m3"), std::nullopt,
                 records::InferenceSpeed::standard})),
            "provider_model_unavailable");
  EXPECT_TRUE(provider_->validate_model(
      {"opencode-go", std::string("glm-5.1"), std::nullopt, records::InferenceSpeed::standard}));
  // The models call carries no key; the usage call carries it once.
  for (const auto& seen : server_->requests()) {
    if (seen.target.ends_with("/models")) {
      EXPECT_EQ(seen.count("authorization"), 0u);
    }
    if (seen.target.ends_with("/usage")) {
      EXPECT_EQ(seen.header("authorization"), "Bearer " + std::string(kStoredKey));
    }
  }
}

TEST_F(HttpApiProviderTest, ARequestOverItsTimeLimitIsOfUnknownOutcome) {
  // The server sends its head and then holds the text back, so 300 ms run out in the middle of an
  // answer. The request is written out here because request() names the other service.
  make_provider(http_api::Service::command_code, 300ms);
  ASSERT_TRUE(provider_->set_credential_store(store_));
  hold_ = true;
  auto result = runtime::testing::run_for(
      *runtime_, provider_->generate({"slow",
                                      {"command-code", std::string("claude-fable-5-1"),
                                       std::nullopt, records::InferenceSpeed::standard},
                                      "",
                                      "Say hi",
                                      std::nullopt}));
  ASSERT_TRUE(result);
  EXPECT_EQ(outcome(*result), "provider_outcome_unknown");
  EXPECT_EQ(provider_->snapshot().error, "provider_outcome_unknown");
}

TEST_F(HttpApiProviderTest, ARequestWaitingOnAKeyringThatDoesNotAnswerEndsWhenCancelled) {
  // Ended by its time limit: of unknown outcome, as any request over its limit.
  make_provider(http_api::Service::opencode_go, 300ms);
  ASSERT_TRUE(provider_->set_credential_store(store_));
  store_->hold_reads(true);
  EXPECT_EQ(generate("g1"), "provider_outcome_unknown");
  // A refresh reads the key as well and falls under the same limit as a generation.
  auto refreshed = run(provider_->refresh());
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().text(), "provider_outcome_unknown");

  // Ended by the provider's shutdown, which does not wait for the keyring either.
  make_provider(http_api::Service::opencode_go);
  ASSERT_TRUE(provider_->set_credential_store(store_));
  // The two reads above were held and may still be counted, so the test waits for the number to
  // grow. Then g2 is known to be stuck in the store, and with the default limit of 300 s it is the
  // shutdown that ends it.
  const int held = store_->held_reads();
  auto waiting = asio::co_spawn(runtime_->executor(), provider_->generate(request("g2")),
                                asio::use_future);
  while (store_->held_reads() == held) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finish(provider_->shutdown()));
  ASSERT_TRUE(runtime::testing::ready_within(waiting));
  EXPECT_EQ(outcome(waiting.get()), "AI cancelled");
  // The keyring's late answers go nowhere.
  store_->hold_reads(false);
  // No read gave a key while its request was alive, so nothing was sent.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpApiProviderTest, ShutdownEndsRunningRequestsAndRefusesLaterOnes) {
  ASSERT_TRUE(provider_->set_credential_store(store_));
  auto held = start_held("g1");
  EXPECT_TRUE(finish(provider_->shutdown()));
  ASSERT_TRUE(runtime::testing::ready_within(held));
  EXPECT_EQ(outcome(held.get()), "AI cancelled");
  // A closed provider names itself closed to a generation, but answers a key change or a new store
  // with "provider_busy".
  EXPECT_EQ(generate("g2"), "AI failed: provider_closed");
  EXPECT_EQ(text(run(provider_->replace_api_key(std::string("sk-new-key-42")))),
            "AI failed: provider_busy");
  EXPECT_EQ(text(provider_->set_credential_store(store_)), "AI failed: provider_busy");
}

}  // namespace
}  // namespace pellix::inference
