#include "models/settings_operations.h"

#include <QPointer>
#include <algorithm>

#include "models/provider_connections.h"

namespace pellix::app {

QCoro::Task<std::optional<std::string>> save_translation_style(AppModel& app,
                                                               std::optional<std::string> id,
                                                               std::string name, std::string body) {
  const QPointer<AnalysisModel> analysis(&app.analysis());
  std::vector<std::string> before;
  for (const auto& style : analysis->translation_styles()) before.push_back(style.id);
  auto saving = analysis->save_translation_style(id, std::move(name), std::move(body));
  const bool saved = co_await saving;
  if (!analysis || !saved) co_return std::nullopt;
  if (id) co_return id;
  // The new style is the one that was not there before, wherever the engine lists it: taking
  // the last one listed could load another style, which the next save would then overwrite.
  for (const auto& style : analysis->translation_styles()) {
    if (!style.is_builtin && std::find(before.begin(), before.end(), style.id) == before.end()) {
      co_return style.id;
    }
  }
  co_return std::nullopt;
}

QCoro::Task<bool> delete_translation_style(AppModel& app, std::string id) {
  return app.analysis().delete_translation_style(std::move(id));
}

QCoro::Task<> save_provider_api_key(AppModel& app, std::string key,
                                    bridge::ApiKeyProvider provider) {
  return app.analysis().save_api_key(std::move(key), provider);
}

QCoro::Task<> logout_provider(AppModel& app, std::string provider_id) {
  // Signing out of a key service is removing its key from the keyring.
  const ProviderSetupKind kind = provider_setup_kind(provider_id);
  if (kind == ProviderSetupKind::go_key) {
    return app.analysis().clear_api_key(bridge::ApiKeyProvider::opencode_go);
  }
  if (kind == ProviderSetupKind::command_code_key) {
    return app.analysis().clear_api_key(bridge::ApiKeyProvider::command_code);
  }
  return app.analysis().logout(std::move(provider_id));
}

void reopen_provider_login_page(AppModel& app, const std::string& provider_id) {
  app.analysis().open_login_page(provider_id);
}

}  // namespace pellix::app
