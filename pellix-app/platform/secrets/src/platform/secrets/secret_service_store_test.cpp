// API keys in a real Secret Service: a private session bus with a gnome-keyring daemon whose
// login keyring is unlocked with a test password, restarted over the same keyring files.

#include "platform/secrets/secret_service_store.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "bridge/engine_client.h"
#include "platform/media/native_codecs.h"
#include "platform/secrets/keyring_test_session.h"

namespace pellix::platform::secrets {
namespace {

using bridge::ApiKeyProvider;
using bridge::AppEnvironment;

// Whether any file under `folder` holds `text`.
bool written_under(const std::filesystem::path& folder, const std::string& text) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

// The items that carry a service name, as the keyring lists them.
int items_named(const std::string& service) {
  const std::string command =
      "secret-tool search --all service " + service + " account api-key 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  int items = 0;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    if (std::string_view(line).starts_with("[/")) ++items;
  }
  // A missing secret-tool would read as an empty keyring; it fails the count instead.
  const int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return -1;
  return items;
}

// What a store reads, as one text: the key, "<none>" or "<failed>".
std::string stored(bridge::ApiKeyCredentialStore& store) {
  const auto key = store.read();
  if (!key) return "<failed>";
  return key->value_or("<none>");
}

class KeyringStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.bus_ready());
    ASSERT_TRUE(session_.keyring_ready());
  }
  testing::KeyringTestSession session_;
};

TEST_F(KeyringStore, AKeyOutlivesAKeyringRestartAsOneItemNeverInTheClearAndGoesWithRemove) {
  SecretServiceKeyStore go(ApiKeyProvider::opencode_go, AppEnvironment::dev);
  EXPECT_EQ(stored(go), "<none>");
  EXPECT_TRUE(go.remove());

  ASSERT_TRUE(go.write("sk-first-key-0001"));
  ASSERT_TRUE(go.write("sk-second-key-0002"));
  EXPECT_EQ(stored(go), "sk-second-key-0002");
  EXPECT_EQ(items_named("app.pellix.inference.opencode-go.dev"), 1);
  // Another environment's item, and another provider's, are other items.
  SecretServiceKeyStore local(ApiKeyProvider::opencode_go, AppEnvironment::local);
  SecretServiceKeyStore command(ApiKeyProvider::command_code, AppEnvironment::dev);
  EXPECT_EQ(stored(local), "<none>");
  EXPECT_EQ(stored(command), "<none>");

  session_.stop_keyring();
  session_.start_keyring();
  ASSERT_TRUE(session_.keyring_ready());
  EXPECT_EQ(stored(go), "sk-second-key-0002");
  EXPECT_FALSE(written_under(session_.keyring_folder(), "sk-second-key-0002"));

  EXPECT_TRUE(go.remove());
  EXPECT_EQ(stored(go), "<none>");
  EXPECT_EQ(items_named("app.pellix.inference.opencode-go.dev"), 0);
}

TEST_F(KeyringStore, WithNoSecretServiceEveryCallFailsAndNothingIsKept) {
  session_.stop_keyring();
  SecretServiceKeyStore store(ApiKeyProvider::command_code, AppEnvironment::dev);
  EXPECT_FALSE(SecretServiceKeyStore::available());
  EXPECT_FALSE(store.write("sk-nowhere-0001"));
  EXPECT_FALSE(store.read());
  EXPECT_FALSE(store.remove());
  EXPECT_FALSE(written_under(session_.keyring_folder(), "sk-nowhere-0001"));
  session_.start_keyring();
  EXPECT_TRUE(SecretServiceKeyStore::available());
  EXPECT_EQ(stored(store), "<none>");
}

TEST_F(KeyringStore, AStoredValueThatIsNotUtf8IsUnavailable) {
  SecretServiceKeyStore store(ApiKeyProvider::opencode_go, AppEnvironment::production);
  ASSERT_TRUE(store.write(std::string("sk-\xff\xfe-broken", 12)));
  EXPECT_FALSE(store.read());
  EXPECT_TRUE(store.write(""));
  EXPECT_EQ(stored(store), "");
}

// The whole road: the key goes from the engine client through the engine to the keyring.
TEST_F(KeyringStore,
       AKeySavedThroughTheEngineIsFoundAfterRestartsNeverInTheLibraryAndGoneAfterClear) {
  char name[] = "/tmp/pellix-keys-library-XXXXXX";
  const std::filesystem::path library = mkdtemp(name);
  const std::string key = "sk-through-the-engine-0001";
  const auto open = [&] {
    auto client = bridge::EngineClient::create(library, platform::media::make_native_audio_codec(),
                                               AppEnvironment::dev);
    EXPECT_TRUE(client);
    if (!client) return std::unique_ptr<bridge::EngineClient>();
    bridge::EngineClient::ProviderSetup setup;
    setup.go_store =
        std::make_shared<SecretServiceKeyStore>(ApiKeyProvider::opencode_go, AppEnvironment::dev);
    setup.command_code_store =
        std::make_shared<SecretServiceKeyStore>(ApiKeyProvider::command_code, AppEnvironment::dev);
    EXPECT_TRUE((*client)->set_up_providers(setup));
    return std::move(*client);
  };

  auto client = open();
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->set_provider_api_key(ApiKeyProvider::opencode_go, key).result());
  client->shutdown().waitForFinished();
  client.reset();

  session_.stop_keyring();
  session_.start_keyring();
  client = open();
  ASSERT_NE(client, nullptr);
  SecretServiceKeyStore go(ApiKeyProvider::opencode_go, AppEnvironment::dev);
  EXPECT_EQ(stored(go), key);
  EXPECT_FALSE(written_under(library, key));

  // With the keyring gone, saving fails with the store's one failure and keeps nothing.
  session_.stop_keyring();
  const auto refused =
      client->set_provider_api_key(ApiKeyProvider::command_code, "sk-never-kept-0001").result();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("provider_credential_store_failed"), std::string::npos);
  session_.start_keyring();
  EXPECT_FALSE(written_under(library, "sk-never-kept-0001"));

  EXPECT_TRUE(client->clear_provider_api_key(ApiKeyProvider::opencode_go).result());
  EXPECT_EQ(stored(go), "<none>");
  client->shutdown().waitForFinished();
  client.reset();
  std::filesystem::remove_all(library);
}

}  // namespace
}  // namespace pellix::platform::secrets
