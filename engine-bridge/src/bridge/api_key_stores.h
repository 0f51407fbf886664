#pragma once

// The API keys of the two HTTP model services. The engine keeps no key: it reads, writes and
// removes each provider's key through a store the application hands over at start-up (the
// desktop's keyring), wrapped here in the adapter the engine calls.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/foreign_credentials.h"

namespace pellix::bridge {

// The two providers that take an API key, in this order.
enum class ApiKeyProvider : std::uint8_t { opencode_go, command_code };
inline constexpr std::array<ApiKeyProvider, 2> kApiKeyProviders = {ApiKeyProvider::opencode_go,
                                                                   ApiKeyProvider::command_code};

// "opencode-go" and "command-code": the engine's provider ids.
std::string_view raw_value(ApiKeyProvider provider);
std::optional<ApiKeyProvider> api_key_provider_from(std::string_view raw);

// A store's one failure: anything but the absence of a key (a keyring that does not answer, is
// locked, or refuses). It carries no text, so no key can leak through it.
struct ApiKeyCredentialError {
  bool operator==(const ApiKeyCredentialError&) const = default;
};

// One provider's key. Calls are synchronous and may come from several engine threads at once.
class ApiKeyCredentialStore {
 public:
  virtual ~ApiKeyCredentialStore() = default;
  // The stored key, or none when no key is stored.
  virtual std::expected<std::optional<std::string>, ApiKeyCredentialError> read() = 0;
  // Replaces the stored key; a failed write leaves the stored key as it was.
  virtual std::expected<void, ApiKeyCredentialError> write(const std::string& key) = 0;
  // Succeeds also when no key is stored.
  virtual std::expected<void, ApiKeyCredentialError> remove() = 0;
};

// What the engine sees of a failing store, whatever the store's reason.
inline constexpr std::string_view kCredentialStoreFailedText = "provider_credential_store_failed";

// The store as the engine's callback object: each call reaches the store once, and every failure
// is the same "provider_credential_store_failed", so the engine cannot tell them apart.
class ApiKeyCredentialAdapter final : public bindings::ForeignApiKeyCredentialStore {
 public:
  explicit ApiKeyCredentialAdapter(std::shared_ptr<ApiKeyCredentialStore> store)
      : store_(std::move(store)) {}

  std::expected<std::optional<std::string>, wire::FfiAnalysisError> read() override;
  std::expected<void, wire::FfiAnalysisError> write(std::string key) override;
  std::expected<void, wire::FfiAnalysisError> remove() override;

 private:
  const std::shared_ptr<ApiKeyCredentialStore> store_;
};

}  // namespace pellix::bridge
