/*
 * Carries out the provider requests that reach the engine. Each operation finds its provider in
 * the engine state's registry, calls it, and turns a failure into the engine's analysis error;
 * snapshots and login results leave as JSON. Operations that can change what a provider reports
 * also publish an analysis event, but at different points: some only on success, others whatever
 * the outcome. The asynchronous ones own their state pointer and string arguments, because the
 * coroutine may resume after the caller's own copies are gone.
 */
#include "inference/provider_operations.h"

#include <utility>

#include "core/models/known_model.h"
#include "core/providers/provider_ids.h"
#include "core/providers/provider_snapshot_rules.h"
#include "events/engine_event.h"
#include "inference/inference_target.h"
#include "inference/native_providers.h"
#include "inference/provider_failure.h"
#include "inference/provider_registry.h"
#include "records/codec.h"

namespace pellix::inference::operations {

namespace provider_operations_detail {

using engine::EngineError;

std::string_view provider_id(ApiKeyProvider provider) {
  return provider == ApiKeyProvider::opencode_go ? providers::kOpencodeGoProvider
                                                 : providers::kCommandCodeProvider;
}

// Fails in two ways: the registry's own error when the id is not found, and
// "provider_not_registered" when the provider found is not an HTTP one. The cast pointer shares
// ownership with the registry's, so the result stays valid for callers that await on it.
std::expected<std::shared_ptr<HttpApiProvider>, EngineError> http_provider(
    engine::EngineState& state, ApiKeyProvider provider) {
  auto found = state.providers().provider(provider_id(provider));
  if (!found) return std::unexpected(analysis_failure(std::move(found.error())));
  auto http = std::dynamic_pointer_cast<HttpApiProvider>(*found);
  if (!http) return std::unexpected(analysis_failure(unavailable(kProviderNotRegistered)));
  return http;
}

void announce(engine::EngineState& state) { state.events().publish(events::EventKind::kAnalysis); }

}  // namespace provider_operations_detail

using provider_operations_detail::announce;
using engine::EngineError;

std::expected<std::string, EngineError> provider_snapshot(engine::EngineState& state,
                                                          std::string_view provider_id) {
  // The Apple provider is answered from the local snapshot before the registry is consulted, so
  // this id cannot fail here.
  if (provider_id == models::kAppleProvider) return records::write_json(providers::local_snapshot());
  auto found = state.providers().provider(provider_id);
  if (!found) return std::unexpected(analysis_failure(std::move(found.error())));
  return records::write_json((*found)->snapshot());
}

std::string provider_snapshots(engine::EngineState& state) {
  return records::write_json(state.providers().snapshots());
}

bool uses_api_key(engine::EngineState& state, std::string_view provider_id) {
  auto found = state.providers().provider(provider_id);
  // An unknown id gives false, the same as a provider that does not use HTTP; the lookup error is
  // dropped.
  return found && std::dynamic_pointer_cast<HttpApiProvider>(*found) != nullptr;
}

std::expected<void, EngineError> configure_provider(engine::EngineState& state,
                                                    std::string_view provider_id,
                                                    std::string_view executable) {
  auto found = state.providers().provider(provider_id);
  if (!found) return std::unexpected(analysis_failure(std::move(found.error())));
  // The directory uses the id the provider reports, not the argument: a provider whose id is "x"
  // gets inference/x under the data directory.
  const auto directory = state.storage()->data_dir() / "inference" / (*found)->id();
  if (auto configured = (*found)->configure(std::filesystem::path(executable), directory);
      !configured) {
    return std::unexpected(analysis_failure(std::move(configured.error())));
  }
  // Reached only after configure succeeds, so a refused executable publishes no event.
  announce(state);
  return {};
}

std::expected<void, EngineError> configure_api_key_credentials(
    engine::EngineState& state, ApiKeyProvider provider,
    std::shared_ptr<ApiKeyCredentialStore> store) {
  auto http = provider_operations_detail::http_provider(state, provider);
  if (!http) return std::unexpected(std::move(http.error()));
  // Installing a store publishes no event, unlike replacing a key below.
  if (auto installed = (*http)->set_credential_store(std::move(store)); !installed) {
    return std::unexpected(analysis_failure(std::move(installed.error())));
  }
  return {};
}

asio::awaitable<std::expected<void, EngineError>> replace_api_key(
    std::shared_ptr<engine::EngineState> state, ApiKeyProvider provider,
    std::optional<std::string> key) {
  auto http = provider_operations_detail::http_provider(*state, provider);
  if (!http) {
    // Even a failed lookup is announced, so each path through this operation that returns
    // publishes exactly one event.
    announce(*state);
    co_return std::unexpected(std::move(http.error()));
  }
  auto replaced = co_await (*http)->replace_api_key(std::move(key));
  // Announced before the result is checked, so listeners are told after a failed replacement too.
  announce(*state);
  if (!replaced) co_return std::unexpected(analysis_failure(std::move(replaced.error())));
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<std::string, EngineError>> begin_provider_login(
    std::shared_ptr<engine::EngineState> state, std::string provider_id) {
  auto found = state->providers().provider(provider_id);
  if (!found) co_return std::unexpected(analysis_failure(std::move(found.error())));
  // The provider pointer held in found keeps the provider alive while the login is suspended. No
  // event is published here, nor when a login is cancelled.
  auto login = co_await (*found)->login();
  if (!login) co_return std::unexpected(analysis_failure(std::move(login.error())));
  co_return records::write_json(*login);
}

asio::awaitable<std::expected<void, EngineError>> cancel_provider_login(
    std::shared_ptr<engine::EngineState> state, std::string provider_id, std::string login_id) {
  auto found = state->providers().provider(provider_id);
  if (!found) co_return std::unexpected(analysis_failure(std::move(found.error())));
  auto cancelled = co_await (*found)->cancel_login(std::move(login_id));
  if (!cancelled) co_return std::unexpected(analysis_failure(std::move(cancelled.error())));
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<void, EngineError>> logout_provider(
    std::shared_ptr<engine::EngineState> state, std::string provider_id) {
  auto found = state->providers().provider(provider_id);
  if (!found) co_return std::unexpected(analysis_failure(std::move(found.error())));
  auto signed_out = co_await (*found)->logout();
  if (!signed_out) co_return std::unexpected(analysis_failure(std::move(signed_out.error())));
  // Only a completed sign-out is announced; a failed one returns above.
  announce(*state);
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<std::string, EngineError>> refresh_provider(
    std::shared_ptr<engine::EngineState> state, std::string provider_id) {
  auto found = state->providers().provider(provider_id);
  if (!found) co_return std::unexpected(analysis_failure(std::move(found.error())));
  auto refreshed = co_await (*found)->refresh();
  // Precedes the error check, unlike in logout, so a failed refresh also makes listeners read the
  // snapshot state again if they follow the event.
  announce(*state);
  if (!refreshed) co_return std::unexpected(analysis_failure(std::move(refreshed.error())));
  co_return records::write_json(*refreshed);
}

}  // namespace pellix::inference::operations
