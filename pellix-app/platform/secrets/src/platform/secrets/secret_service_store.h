#pragma once

// One provider's API key as an item of the desktop's Secret Service: a single item per provider
// and environment, named by its attributes (service "app.pellix.inference.<provider>", scoped by
// the environment, and account "api-key"), whose secret is the key's UTF-8 bytes. The key lives
// nowhere else: not in the library, a settings file, a log or an error text.
//
// Every call is a complete exchange of its own with the Secret Service over a connection made
// for it, so a keyring daemon that restarts is simply found again. Nothing ever prompts: an item
// or a collection that is locked counts as unavailable, as does a bus with no Secret Service on
// it. Then saving fails, and the key is not kept anywhere in the clear instead.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/api_key_stores.h"
#include "bridge/app_environment.h"

namespace pellix::platform::secrets {

// The attributes that name a provider's item.
inline constexpr std::string_view kAccount = "api-key";
std::string service_name(bridge::ApiKeyProvider provider, bridge::AppEnvironment environment);

class SecretServiceKeyStore final : public bridge::ApiKeyCredentialStore {
 public:
  SecretServiceKeyStore(bridge::ApiKeyProvider provider, bridge::AppEnvironment environment);

  std::expected<std::optional<std::string>, bridge::ApiKeyCredentialError> read() override;
  std::expected<void, bridge::ApiKeyCredentialError> write(const std::string& key) override;
  std::expected<void, bridge::ApiKeyCredentialError> remove() override;

  // Whether a Secret Service answers with an unlocked default collection to save into.
  static bool available();

 private:
  const bridge::ApiKeyProvider provider_;
  const std::string service_;
};

}  // namespace pellix::platform::secrets
