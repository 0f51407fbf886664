/*
 * Translates between key providers and their engine ids, and forwards the engine's key calls to
 * the store, replacing any store error with one fixed failure.
 */
#include "bridge/api_key_stores.h"

namespace pellix::bridge {
namespace {

wire::FfiAnalysisError store_failed() {
  return {wire::FfiAnalysisError::Kind::Failed, std::string(kCredentialStoreFailedText)};
}

}  // namespace

std::string_view raw_value(ApiKeyProvider provider) {
  return provider == ApiKeyProvider::opencode_go ? "opencode-go" : "command-code";
}

std::optional<ApiKeyProvider> api_key_provider_from(std::string_view raw) {
  // Compares against `raw_value`, so both directions share one spelling. The match is exact:
  // "opencode" gives none.
  for (const auto provider : kApiKeyProviders) {
    if (raw_value(provider) == raw) return provider;
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, wire::FfiAnalysisError> ApiKeyCredentialAdapter::read() {
  auto key = store_->read();
  if (!key) return std::unexpected(store_failed());
  // Only the outer layer is unwrapped. An empty inner optional means that no key is stored and is
  // returned as a success.
  return std::move(*key);
}

std::expected<void, wire::FfiAnalysisError> ApiKeyCredentialAdapter::write(std::string key) {
  if (!store_->write(key)) return std::unexpected(store_failed());
  return {};
}

std::expected<void, wire::FfiAnalysisError> ApiKeyCredentialAdapter::remove() {
  if (!store_->remove()) return std::unexpected(store_failed());
  return {};
}

}  // namespace pellix::bridge
