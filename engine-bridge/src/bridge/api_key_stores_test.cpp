// The key stores as the engine client hands them over: every store failure is the same one
// failure for the engine, a missing key is no failure, and the setup registers the Command Code
// store before the OpenCode Go store and stops at a registration the engine refuses.

#include "bridge/api_key_stores.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "bridge/engine_client.h"
#include "platform/media/native_codecs.h"

namespace pellix::bridge {
namespace {

// A store in memory that fails on request and records its calls.
class MemoryStore final : public ApiKeyCredentialStore {
 public:
  explicit MemoryStore(std::string name) : name_(std::move(name)) {}
  std::expected<std::optional<std::string>, ApiKeyCredentialError> read() override {
    note("read");
    if (failing_) return std::unexpected(ApiKeyCredentialError{});
    return key_;
  }
  std::expected<void, ApiKeyCredentialError> write(const std::string& key) override {
    note("write " + key);
    if (failing_) return std::unexpected(ApiKeyCredentialError{});
    key_ = key;
    return {};
  }
  std::expected<void, ApiKeyCredentialError> remove() override {
    note("remove");
    if (failing_) return std::unexpected(ApiKeyCredentialError{});
    key_.reset();
    return {};
  }
  void fail() { failing_ = true; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  const std::optional<std::string>& key() const { return key_; }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(name_ + " " + call);
  }
  const std::string name_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::string> key_;
  bool failing_ = false;
};

TEST(ApiKeyCredentialAdapter, AnyStoreFailureIsTheOneFailureAndNoKeyIsNoFailure) {
  auto store = std::make_shared<MemoryStore>("go");
  ApiKeyCredentialAdapter adapter(store);
  EXPECT_EQ(adapter.read().value(), std::nullopt);
  EXPECT_TRUE(adapter.write("sk-memory-0001"));
  EXPECT_EQ(adapter.read().value(), std::optional<std::string>("sk-memory-0001"));
  store->fail();
  const wire::FfiAnalysisError failed{wire::FfiAnalysisError::Kind::Failed,
                                      "provider_credential_store_failed"};
  EXPECT_EQ(adapter.read().error(), failed);
  EXPECT_EQ(adapter.write("sk-memory-0002").error(), failed);
  EXPECT_EQ(adapter.remove().error(), failed);
  EXPECT_EQ(store->key(), "sk-memory-0001");
  EXPECT_EQ(api_key_provider_from("command-code"), ApiKeyProvider::command_code);
  EXPECT_EQ(api_key_provider_from("opencode"), std::nullopt);
}

TEST(EngineClientProviders, TheSetupRegistersCommandCodeFirstAndStopsAtARefusal) {
  char name[] = "/tmp/pellix-bridge-keys-XXXXXX";
  const std::filesystem::path library = mkdtemp(name);
  {
    auto client = EngineClient::create(library, platform::media::make_native_audio_codec(),
                                       AppEnvironment::local);
    ASSERT_TRUE(client);
    auto go = std::make_shared<MemoryStore>("go");
    auto command = std::make_shared<MemoryStore>("command");
    EngineClient::ProviderSetup only_go;
    only_go.go_store = go;
    // An agent executable the engine refuses leaves the setup going.
    only_go.codex_executable = library / "no-such-codex";
    ASSERT_TRUE((*client)->set_up_providers(only_go));

    // OpenCode Go already has its store: the Command Code store goes in first, then the
    // refusal ends the setup.
    EngineClient::ProviderSetup both;
    both.go_store = std::make_shared<MemoryStore>("second go");
    both.command_code_store = command;
    const auto refused = (*client)->set_up_providers(both);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("provider_busy"), std::string::npos);

    EXPECT_TRUE(
        (*client)->set_provider_api_key(ApiKeyProvider::command_code, "sk-command-0001").result());
    EXPECT_TRUE(
        (*client)->set_provider_api_key(ApiKeyProvider::opencode_go, "sk-go-key-0001").result());
    // The OpenCode Go shortcut reaches that provider's store alone.
    EXPECT_TRUE((*client)->set_open_code_go_api_key("sk-go-key-0002").result());
    EXPECT_EQ(command->calls(), std::vector<std::string>{"command write sk-command-0001"});
    EXPECT_EQ(go->calls(),
              (std::vector<std::string>{"go write sk-go-key-0001", "go write sk-go-key-0002"}));
    EXPECT_EQ(go->key(), "sk-go-key-0002");
    go->fail();
    const auto cleared = (*client)->clear_provider_api_key(ApiKeyProvider::opencode_go).result();
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().kind(), EngineFailureKind::analysis);
    (*client)->shutdown().waitForFinished();
  }
  std::filesystem::remove_all(library);
}

}  // namespace
}  // namespace pellix::bridge
