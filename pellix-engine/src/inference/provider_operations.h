#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/engine_error.h"
#include "inference/http_api_provider.h"
#include "service/engine_state.h"

// What the engine does behind the binding's provider operations: list targets, read snapshots,
// set executables, install the key stores, store and remove keys, sign in and out, refresh.
// Records come back as JSON text; a provider's failure as EngineError::Analysis. Each change is
// followed by an "analysis" event where the operation says so.
namespace pellix::inference::operations {

// The two providers that take an API key.
enum class ApiKeyProvider : std::uint8_t { opencode_go, command_code };

// "apple" answers its fixed snapshot, although it is not registered.
std::expected<std::string, engine::EngineError> provider_snapshot(engine::EngineState& state,
                                                                  std::string_view provider_id);
std::string provider_snapshots(engine::EngineState& state);

// The provider's `configure` with its state directory (the data directory, "inference", the
// id); an "analysis" event on success.
std::expected<void, engine::EngineError> configure_provider(engine::EngineState& state,
                                                            std::string_view provider_id,
                                                            std::string_view executable);
// Whether the id names one of the HTTP model services (which take no executable).
bool uses_api_key(engine::EngineState& state, std::string_view provider_id);

std::expected<void, engine::EngineError> configure_api_key_credentials(
    engine::EngineState& state, ApiKeyProvider provider,
    std::shared_ptr<ApiKeyCredentialStore> store);
// Stores the key, or removes it when none is given; the "analysis" event follows whatever the
// outcome.
asio::awaitable<std::expected<void, engine::EngineError>> replace_api_key(
    std::shared_ptr<engine::EngineState> state, ApiKeyProvider provider,
    std::optional<std::string> key);

asio::awaitable<std::expected<std::string, engine::EngineError>> begin_provider_login(
    std::shared_ptr<engine::EngineState> state, std::string provider_id);
asio::awaitable<std::expected<void, engine::EngineError>> cancel_provider_login(
    std::shared_ptr<engine::EngineState> state, std::string provider_id, std::string login_id);
// An "analysis" event after a successful sign-out.
asio::awaitable<std::expected<void, engine::EngineError>> logout_provider(
    std::shared_ptr<engine::EngineState> state, std::string provider_id);
// An "analysis" event once the refresh ended, whatever its outcome.
asio::awaitable<std::expected<std::string, engine::EngineError>> refresh_provider(
    std::shared_ptr<engine::EngineState> state, std::string provider_id);

}  // namespace pellix::inference::operations
