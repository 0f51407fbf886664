/*
 * Provider calls of the engine, each forwarded to inference::operations. Snapshots and
 * configuration run on the calling thread and get a reference to the state. Key changes, logins,
 * logouts and refreshes are tasks instead: they are given state_ itself and strings of their own,
 * and wait_on_engine blocks the caller until the task has answered. Configuring an agent's
 * executable has one extra step, the check of the path, and the codex route passes through it as
 * well.
 */
#include "engine/engine.h"

#include <utility>

#include "engine/codex_path.h"
#include "engine/wait_on_engine.h"

namespace pellix::engine {

std::expected<std::string, EngineError> Engine::provider_snapshot(std::string_view provider_id) {
  return inference::operations::provider_snapshot(*state_, provider_id);
}

std::string Engine::provider_snapshots() { return inference::operations::provider_snapshots(*state_); }

std::expected<void, EngineError> Engine::configure_provider(std::string_view provider_id,
                                                            std::string_view executable) {
  // An agent's executable is what the engine will run: another user able to change it would
  // choose what runs. The HTTP services take none and refuse on their own.
  if (!inference::operations::uses_api_key(*state_, provider_id)) {
    auto checked = check_agent_executable(executable);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // What gets configured is the path the check returned, not the caller's argument, so the path
    // that was checked and the path that is stored cannot differ.
    return inference::operations::configure_provider(*state_, provider_id, *checked);
  }
  return inference::operations::configure_provider(*state_, provider_id, executable);
}

std::expected<void, EngineError> Engine::configure_codex(std::string_view executable) {
  // The callback goes through the member configure_provider rather than straight to the operation,
  // so a path tried for codex meets the same executable check. The engine:: prefix is needed:
  // without it the name would find this member again.
  return engine::configure_codex(
      [this](std::string_view id, std::string_view path) { return configure_provider(id, path); },
      executable);
}

std::expected<void, EngineError> Engine::configure_api_key_credentials(
    inference::operations::ApiKeyProvider provider,
    std::shared_ptr<inference::ApiKeyCredentialStore> store) {
  return inference::operations::configure_api_key_credentials(*state_, provider, std::move(store));
}

std::expected<void, EngineError> Engine::set_provider_api_key(
    inference::operations::ApiKeyProvider provider, std::optional<std::string> key) {
  // The optional is moved into the task as it came, so a missing key stays distinct from an empty
  // one.
  return wait_on_engine(*this, inference::operations::replace_api_key(state_, provider, std::move(key)));
}

std::expected<std::string, EngineError> Engine::begin_provider_login(std::string_view provider_id) {
  // The task runs on an engine worker, so the id is copied for it instead of leaving it a view of
  // the caller's memory.
  return wait_on_engine(*this,
                        inference::operations::begin_provider_login(state_, std::string(provider_id)));
}

std::expected<void, EngineError> Engine::cancel_provider_login(std::string_view provider_id,
                                                               std::string_view login_id) {
  return wait_on_engine(*this, inference::operations::cancel_provider_login(
                                   state_, std::string(provider_id), std::string(login_id)));
}

std::expected<void, EngineError> Engine::logout_provider(std::string_view provider_id) {
  return wait_on_engine(*this, inference::operations::logout_provider(state_, std::string(provider_id)));
}

std::expected<std::string, EngineError> Engine::refresh_provider(std::string_view provider_id) {
  return wait_on_engine(*this,
                        inference::operations::refresh_provider(state_, std::string(provider_id)));
}

}  // namespace pellix::engine
