#include "models/settings_operations.h"

#include <QCoro/QCoroFuture>
#include <QDesktopServices>
#include <QPointer>
#include <QUrl>

#include "models/provider_connections.h"

namespace pellix::app {
namespace {

QCoro::Task<> settings_write_defaults(QPointer<AppModel> app, bridge::AnalysisSettings defaults) {
  if (!app || !app->client()) co_return;
  auto writing = app->client()->set_analysis_settings(std::nullopt, defaults);
  auto written = co_await writing;
  if (!app || written) co_return;
  // A refused write shows the engine's stored defaults again.
  auto reading = app->analysis().refresh(app->analysis().recording_id());
  co_await reading;
}

QCoro::Task<> settings_reread_providers(QPointer<AppModel> app) {
  if (!app) co_return;
  auto reading = app->analysis().refresh_providers_and_targets();
  co_await reading;
}

}  // namespace

void write_analysis_defaults(AppModel& app, bridge::AnalysisSettings defaults) {
  app.analysis().set_defaults(defaults);
  settings_write_defaults(QPointer<AppModel>(&app), std::move(defaults));
}

QCoro::Task<std::optional<std::string>> save_translation_style(AppModel& app,
                                                               std::optional<std::string> id,
                                                               std::string name, std::string body) {
  if (!app.client()) co_return std::nullopt;
  const QPointer<AppModel> self(&app);
  auto saving =
      app.client()->save_translation_style(std::move(id), std::move(name), std::move(body));
  auto saved = co_await saving;
  if (!self) co_return std::nullopt;
  auto reading = self->analysis().refresh(self->analysis().recording_id());
  co_await reading;
  if (!self || !saved) co_return std::nullopt;
  co_return saved->id;
}

QCoro::Task<bool> delete_translation_style(AppModel& app, std::string id) {
  if (!app.client()) co_return false;
  const QPointer<AppModel> self(&app);
  auto deleting = app.client()->delete_translation_style(std::move(id));
  auto deleted = co_await deleting;
  if (!self) co_return false;
  auto reading = self->analysis().refresh(self->analysis().recording_id());
  co_await reading;
  co_return self&& deleted.has_value();
}

QCoro::Task<> save_provider_api_key(AppModel& app, std::string key,
                                    bridge::ApiKeyProvider provider) {
  if (!app.client()) co_return;
  const QPointer<AppModel> self(&app);
  auto saving = app.client()->set_provider_api_key(provider, std::move(key));
  co_await saving;
  auto reading = settings_reread_providers(self);
  co_await reading;
}

QCoro::Task<> logout_provider(AppModel& app, std::string provider_id) {
  if (!app.client()) co_return;
  const QPointer<AppModel> self(&app);
  const ProviderSetupKind kind = provider_setup_kind(provider_id);
  if (takes_api_key(kind)) {
    auto clearing = app.client()->clear_provider_api_key(
        kind == ProviderSetupKind::go_key ? bridge::ApiKeyProvider::opencode_go
                                          : bridge::ApiKeyProvider::command_code);
    co_await clearing;
  } else {
    auto leaving = app.client()->logout_provider(provider_id);
    co_await leaving;
  }
  auto reading = settings_reread_providers(self);
  co_await reading;
}

bool reopen_provider_login_page(AppModel& app, const std::string& provider_id) {
  for (const auto& provider : app.analysis().providers()) {
    if (provider.id != provider_id || !provider.login_url) continue;
    // Anything but https could start a program through the desktop's URL handlers.
    const QUrl address(QString::fromStdString(*provider.login_url), QUrl::StrictMode);
    return address.isValid() && address.scheme() == QLatin1String("https") &&
           QDesktopServices::openUrl(address);
  }
  return false;
}

}  // namespace pellix::app
