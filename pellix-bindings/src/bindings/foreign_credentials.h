#pragma once

// The API key stores as the UI side implements them. The engine calls them synchronously from
// its own threads, several at once, and waits only so long for an answer: an implementation
// answers without waiting for the engine, and keeps no key anywhere but in its own store.

#include <expected>
#include <optional>
#include <string>

#include "pellix/wire/records.h"

namespace pellix::bindings {

class ForeignApiKeyCredentialStore {
 public:
  static constexpr const char* kName = "ForeignApiKeyCredentialStore";

  virtual ~ForeignApiKeyCredentialStore() = default;
  // The stored key, or none when no key is stored (which is not a failure).
  virtual std::expected<std::optional<std::string>, wire::FfiAnalysisError> read() = 0;
  // Replaces the stored key.
  virtual std::expected<void, wire::FfiAnalysisError> write(std::string key) = 0;
  // Succeeds also when no key is stored.
  virtual std::expected<void, wire::FfiAnalysisError> remove() = 0;
};

// The OpenCode Go service's own store interface: the same contract, its own handles.
class ForeignGoCredentialStore : public ForeignApiKeyCredentialStore {
 public:
  static constexpr const char* kName = "ForeignGoCredentialStore";
};

}  // namespace pellix::bindings
