#pragma once

// A key store that always holds the one key it was made with, for tests that reach an HTTP model
// service without a keyring; writes and removals are accepted and change nothing. It counts the
// calls it answered, so a test can tell that a key never left it.

#include <atomic>
#include <expected>
#include <optional>
#include <string>

#include "bridge/api_key_stores.h"

namespace pellix::bridge::testing {

class FixedKeyStore final : public ApiKeyCredentialStore {
 public:
  explicit FixedKeyStore(std::string key) : key_(std::move(key)) {}
  std::expected<std::optional<std::string>, ApiKeyCredentialError> read() override {
    ++calls_;
    return key_;
  }
  std::expected<void, ApiKeyCredentialError> write(const std::string&) override {
    ++calls_;
    return {};
  }
  std::expected<void, ApiKeyCredentialError> remove() override {
    ++calls_;
    return {};
  }
  int calls() const { return calls_; }

 private:
  const std::string key_;
  std::atomic<int> calls_{0};
};

}  // namespace pellix::bridge::testing
