/*
 * Drives the engine's provider calls (listing, configuring, keys, refresh, login refusal, logout,
 * generation) against a local HTTPS server and shell scripts that act as the Codex agent. Each
 * test opens a fresh engine on a scratch library, with both HTTP services pointed at that server
 * and its CA in the config. Outcomes are read back as JSON snapshots and error texts, and
 * announcements are counted through the event revision. Tests that refresh or generate with a
 * service or an agent configure it first.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "agents/codex_fake_test_support.h"
#include "engine/engine_test_support.h"
#include "inference/generation_dispatch.h"
#include "runtime/runtime_test_support.h"
#include "inference/https_server_test_support.h"
#include "inference/key_store_test_support.h"

namespace pellix::engine {
namespace {

using inference::operations::ApiKeyProvider;
using Json = nlohmann::json;
using KeyStore = inference::testing::MemoryKeyStore;

class ProviderApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<inference::testing::HttpsTestServer>(
        [](const inference::testing::ReceivedRequest& request, inference::testing::TestConnection& c) {
          // Paths are matched by their ending, so the two services' different base paths share one
          // handler. Whatever is neither a chat nor a model list gets a 404, which the refresh
          // test below relies on for the usage call.
          if (request.target.ends_with("/chat/completions")) {
            c.begin_chunked(200, {{"content-type", "text/event-stream"}});
            c.chunk("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"}}]}\n\n");
            c.chunk("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
            c.chunk("data: [DONE]\n\n");
            c.end_chunks();
          } else if (request.target.ends_with("/models")) {
            c.respond(200, {{"content-type", "application/json"}}, R"({"data":[{"id":"glm-5.1"}]})");
          } else {
            c.respond(404, {{"content-type", "application/json"}}, "{}");
          }
        });
    auto config = testing::config_for(dir_.path() / "library");
    config.services.opencode_go_base = server_->base() + "/zen/go/v1";
    config.services.command_code_base = server_->base() + "/provider/v1";
    config.services.trust_anchors_pem = server_->ca_pem();
    auto opened = Engine::open(config, std::make_shared<testing::UnusedAudioCodec>());
    ASSERT_TRUE(opened);
    engine_ = std::make_unique<Engine>(std::move(*opened));
  }
  void TearDown() override {
    // The engine goes before the server it talks to, so no provider is left with a request to a
    // server already gone. The null check covers a SetUp that stopped before the engine was made.
    if (engine_) engine_->shutdown();
    engine_.reset();
    server_.reset();
  }
  // Tests take this number before a call and compare it afterwards: a difference of one means
  // exactly one announcement.
  std::uint64_t events() const { return engine_->state()->events().revision(); }
  // Folds success and failure into one string, so a mismatch prints the actual error and success
  // can be compared as "ok".
  static std::string text(const std::expected<void, EngineError>& result) {
    return result ? "ok" : result.error().text();
  }

  database::ScratchDirectory dir_;
  std::unique_ptr<inference::testing::HttpsTestServer> server_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(ProviderApiTest, TheFourProvidersAreListedAfterTheOnDeviceOne) {
  const auto list = Json::parse(engine_->provider_snapshots());
  std::vector<std::string> ids;
  for (const auto& snapshot : list) ids.push_back(snapshot["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"apple", "claude-code", "codex", "command-code", "opencode-go"}));
  EXPECT_EQ(list[4]["authentication"], "api_key");
  EXPECT_EQ(list[3]["usage_availability"], "unsupported");
  auto apple = engine_->provider_snapshot("apple");
  ASSERT_TRUE(apple);
  EXPECT_EQ(Json::parse(*apple)["state"], "available");
  EXPECT_EQ(engine_->refresh_provider("apple").error().text(), "AI unavailable: provider_not_registered");
  EXPECT_EQ(engine_->provider_snapshot("Codex").error().text(), "AI unavailable: provider_not_registered");

  // The on-device targets first, then every catalogue model of the two services.
  auto targets = engine_->inference_targets();
  ASSERT_TRUE(targets) << targets.error().text();
  // Index 4 is read below, so a list of four or fewer has to end the test here rather than be read
  // past its end.
  ASSERT_GT(targets->size(), 4u);
  EXPECT_EQ((*targets)[0].provider_id, "apple");
  EXPECT_EQ((*targets)[4].provider_id, "command-code");
}

TEST_F(ProviderApiTest, ExecutablesGoOnlyToTheAgentsAfterTheirCheck) {
  const auto before = events();
  // A provider that works with a key refuses an executable, even one that exists, and the refusal
  // leaves the event revision where it was.
  EXPECT_EQ(text(engine_->configure_provider("opencode-go", "/bin/sh")), "AI failed: provider_uses_api_key");
  EXPECT_EQ(events(), before);
  EXPECT_NE(text(engine_->configure_provider("claude-code", "claude")), "ok");

  const auto tools = dir_.path() / "tools";
  std::filesystem::create_directories(tools);
  ::chmod(tools.c_str(), 0755);
  const auto agent = tools / "codex";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before it is made executable and checked. It prints nothing, so the version in the snapshot
  // below cannot come from its output.
  std::ofstream(agent) << "#!/bin/sh\nexit 0\n";
  ::chmod(agent.c_str(), 0755);
  ASSERT_EQ(text(engine_->configure_codex(agent.string())), "ok");
  EXPECT_EQ(events(), before + 1);
  const auto snapshot = Json::parse(*engine_->provider_snapshot("codex"));
  EXPECT_EQ(snapshot["state"], "needs_auth");
  EXPECT_EQ(snapshot["runtime_version"], "0.153.4");
}

TEST_F(ProviderApiTest, AnAgentRunsFromTheFileThatWasCheckedNotThroughItsLink) {
  const auto tools = dir_.path() / "tools";
  const auto open = dir_.path() / "open";
  // The two folders differ in mode: the program lies in one that only its owner can write to, the
  // link to it in one open to everybody.
  for (const auto& folder : {tools, open}) std::filesystem::create_directories(folder);
  ::chmod(tools.c_str(), 0755);
  ::chmod(open.c_str(), 0777);
  const auto agent = agents::testing::write_script(
      tools, "codex", agents::testing::codex_fake(agents::testing::kCodexAnswer));
  // The engine is given the link's path, not the script's, so it has to settle on the file behind
  // the link when it checks it.
  std::filesystem::create_symlink(agent, open / "codex");
  ASSERT_EQ(text(engine_->configure_codex((open / "codex").string())), "ok");

  // Another user, free to write where the link lies, points it at a program of their own.
  const auto marker = dir_.path() / "theirs-ran";
  const auto theirs = agents::testing::write_script(dir_.path(), "theirs",
                                                    "touch '" + marker.string() + "'\nexit 1\n");
  // The old link has to go first, because create_symlink throws when the name is already taken.
  std::filesystem::remove(open / "codex");
  std::filesystem::create_symlink(theirs, open / "codex");

  auto refreshed = engine_->refresh_provider("codex");
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_EQ(Json::parse(*refreshed)["state"], "available");
  // The replacement would create this file as its first act. Its absence, together with the
  // available state, shows that the refresh ran the script that was configured.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProviderApiTest, KeysGoThroughTheInstalledStoreAndEachChangeIsAnnounced) {
  EXPECT_EQ(text(engine_->set_provider_api_key(ApiKeyProvider::command_code, std::nullopt)),
            "AI failed: provider_credential_store_missing");
  // The store starts with no key, so whatever it holds later was put there through the engine.
  auto store = std::make_shared<KeyStore>(std::nullopt);
  ASSERT_EQ(text(engine_->configure_api_key_credentials(ApiKeyProvider::opencode_go, store)), "ok");
  // A second installation for the same provider is refused even though it passes the very same
  // store.
  EXPECT_EQ(text(engine_->configure_api_key_credentials(ApiKeyProvider::opencode_go, store)),
            "AI failed: provider_busy");

  auto before = events();
  EXPECT_EQ(text(engine_->set_provider_api_key(ApiKeyProvider::opencode_go, std::string("short"))),
            "AI failed: provider_invalid_api_key");
  // A key that is refused still counts as one announced change, unlike the refused executable in
  // the test above.
  EXPECT_EQ(events(), before + 1);
  ASSERT_EQ(text(engine_->set_provider_api_key(ApiKeyProvider::opencode_go, std::string("sk-engine-key-1"))),
            "ok");
  EXPECT_EQ(store->key(), "sk-engine-key-1");

  // The usage call answers 404: the model list alone refreshes the provider.
  before = events();
  auto refreshed = engine_->refresh_provider("opencode-go");
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  const auto snapshot = Json::parse(*refreshed);
  EXPECT_EQ(snapshot["state"], "available");
  EXPECT_EQ(snapshot["usage_availability"], "unsupported");
  EXPECT_EQ(events(), before + 1);
  // A provider that works with a key has no login to begin, even while its key is accepted and it
  // is available.
  EXPECT_EQ(engine_->begin_provider_login("opencode-go").error().text(),
            "AI unavailable: provider_api_key_required");

  ASSERT_EQ(text(engine_->logout_provider("opencode-go")), "ok");
  // Logging out removes the key from the installed store as well as changing the snapshot; the
  // store itself is not taken away.
  EXPECT_FALSE(store->key());
  EXPECT_EQ(Json::parse(*engine_->provider_snapshot("opencode-go"))["state"], "needs_auth");
}

TEST_F(ProviderApiTest, GenerationsThroughTheRegistryReachTheServiceAndTheAgent) {
  auto store = std::make_shared<KeyStore>(std::nullopt);
  ASSERT_EQ(text(engine_->configure_api_key_credentials(ApiKeyProvider::opencode_go, store)), "ok");
  ASSERT_EQ(text(engine_->set_provider_api_key(ApiKeyProvider::opencode_go, std::string("sk-engine-key-1"))),
            "ok");
  const auto tools = dir_.path() / "tools";
  std::filesystem::create_directories(tools);
  ::chmod(tools.c_str(), 0755);
  const auto agent =
      agents::testing::write_script(tools, "codex", agents::testing::codex_fake(agents::testing::kCodexAnswer));
  ::chmod(agent.c_str(), 0755);
  ASSERT_EQ(text(engine_->configure_codex(agent)), "ok");

  // The expected texts differ, "Hi" from the HTTP handler and "Hello" from the fake agent, so a
  // request sent to the wrong provider would show. The service is asked with no effort, the agent
  // with "high".
  struct Case {
    records::InferenceSelection selection;
    const char* expected;
  };
  const Case kCases[] = {
      {{"opencode-go", std::string("glm-5.1"), std::nullopt, records::InferenceSpeed::standard}, "Hi"},
      {{"codex", std::string("gpt-5.5"), std::string("high"), records::InferenceSpeed::standard}, "Hello"},
  };
  for (const auto& c : kCases) {
    inference::GenerationRequest request{"job-" + c.selection.provider, c.selection, "Be brief.", "Say hi",
                                         std::nullopt};
    auto result = runtime::testing::run_for(
        *engine_->runtime(), inference::generate_text(engine_->state()->providers(), request, nullptr,
                                                      runtime::CancellationToken()));
    // Two layers are checked in turn: that the run produced a result at all, then that the
    // generation inside it succeeded.
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << (*result).error().text();
    EXPECT_EQ((*result)->text, c.expected);
    // No refresh is called in this test, so the available state is reached through the setup and
    // the generation alone.
    EXPECT_EQ(Json::parse(*engine_->provider_snapshot(c.selection.provider))["state"], "available");
  }
  // The agent's usage report reached its snapshot.
  const auto codex = Json::parse(*engine_->provider_snapshot("codex"));
  EXPECT_EQ(codex["usage_availability"], "available");
  EXPECT_EQ(codex["usage"][0]["id"], "codex.primary");
}

}  // namespace
}  // namespace pellix::engine
