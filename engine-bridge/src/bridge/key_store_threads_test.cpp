// The two API key stores hammered through the binding from several threads at once: key
// changes and refreshes of both HTTP providers cross the engine, whose threads call the UI
// side's stores back while other calls come in. Every call answers (a change met by another is
// refused as busy), and the keys the stores end with are the last ones set. Run under TSan too.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/engine_client.h"
#include "bridge/testing/http_client.h"
#include "pellix_testing/https_test_server.h"
#include "pellix_testing/model_service.h"

namespace pellix::bridge {
namespace {

using inference::testing::HttpsTestServer;

// A store in memory that answers from whichever thread asks, a little slowly, so that calls
// overlap.
class ThreadedKeyStore final : public ApiKeyCredentialStore {
 public:
  std::expected<std::optional<std::string>, ApiKeyCredentialError> read() override {
    pause();
    const std::lock_guard lock(mutex_);
    return key_;
  }
  std::expected<void, ApiKeyCredentialError> write(const std::string& key) override {
    pause();
    const std::lock_guard lock(mutex_);
    key_ = key;
    return {};
  }
  std::expected<void, ApiKeyCredentialError> remove() override {
    pause();
    const std::lock_guard lock(mutex_);
    key_.reset();
    return {};
  }
  std::optional<std::string> key() const {
    const std::lock_guard lock(mutex_);
    return key_;
  }

 private:
  static void pause() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }
  mutable std::mutex mutex_;
  std::optional<std::string> key_;
};

TEST(KeyStoreThreads, KeyChangesAndRefreshesFromManyThreadsAllAnswer) {
  HttpsTestServer server([](const auto& request, auto& connection) {
    inference::testing::answer_model_service(request, connection, {"unused"});
  });
  QTemporaryDir dir;
  auto go = std::make_shared<ThreadedKeyStore>();
  auto command_code = std::make_shared<ThreadedKeyStore>();
  EngineClient::ProviderSetup setup;
  setup.go_store = go;
  setup.command_code_store = command_code;
  auto opened = testing::open_http_client(server, dir, setup);
  ASSERT_TRUE(opened);
  EngineClient& client = *opened;

  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  std::atomic<int> answered = 0;
  std::mutex refusals_mutex;
  std::vector<std::string> refusals;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const ApiKeyProvider provider =
          t % 2 == 0 ? ApiKeyProvider::opencode_go : ApiKeyProvider::command_code;
      for (int round = 0; round < kRounds; ++round) {
        const std::string key = "sk-thread-" + std::to_string(t) + "-" + std::to_string(round);
        const auto changed = round % 3 == 2 ? client.clear_provider_api_key(provider).result()
                                            : client.set_provider_api_key(provider, key).result();
        const auto refreshed = client.refresh_provider(std::string(raw_value(provider))).result();
        ++answered;
        // A change may meet another one (busy); nothing else may refuse it.
        if (!changed && changed.error().message().find("provider_busy") == std::string::npos) {
          const std::lock_guard lock(refusals_mutex);
          refusals.push_back(changed.error().message());
        }
        (void)refreshed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered, kThreads * kRounds);
  EXPECT_TRUE(refusals.empty()) << refusals.size() << " refused, first: " << refusals.front();

  // Alone again, a key set is the key stored and the one the service is asked with.
  ASSERT_TRUE(client.set_provider_api_key(ApiKeyProvider::opencode_go, "sk-thread-last").result());
  EXPECT_EQ(go->key(), "sk-thread-last");
  ASSERT_TRUE(client.refresh_provider("opencode-go").result());
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer sk-thread-last");
  client.shutdown().waitForFinished();
}

}  // namespace
}  // namespace pellix::bridge
