#pragma once

// A key store that always holds the one key it was made with, for tests that reach an HTTP model
// service without a keyring; writes and removals are accepted and change nothing.

#include <expected>
#include <optional>
#include <string>

#include "bridge/api_key_stores.h"

namespace pellix::bridge::testing {

class FixedKeyStore final : public ApiKeyCredentialStore {
 public:
  explicit FixedKeyStore(std::string key) : key_(std::move(key)) {}
  std::expected<std::optional<std::string>, ApiKeyCredentialError> read() override { return key_; }
  std::expected<void, ApiKeyCredentialError> write(const std::string&) override { return {}; }
  std::expected<void, ApiKeyCredentialError> remove() override { return {}; }

 private:
  const std::string key_;
};

}  // namespace pellix::bridge::testing
