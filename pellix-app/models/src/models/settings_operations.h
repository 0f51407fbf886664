#pragma once

// The writes the settings window starts on the AI side: one field of the analysis defaults, a
// translation style saved or deleted, a provider's API key saved and a provider signed out. The
// pages reach them only through here.

#include <QCoro/QCoroTask>
#include <optional>
#include <string>

#include "bridge/api_key_stores.h"
#include "models/app_model.h"

namespace pellix::app {

// One field of the analysis defaults: shown at once, then written to the engine.
template <class Value>
void update_analysis_default(AppModel& app, Value bridge::AnalysisSettings::*field, Value value) {
  app.analysis().update_default(field, std::move(value));
}

// The id of the style as the engine stored it (a new style's id when `id` is none); none when
// the save failed. The styles are read again either way.
QCoro::Task<std::optional<std::string>> save_translation_style(AppModel& app,
                                                               std::optional<std::string> id,
                                                               std::string name, std::string body);
QCoro::Task<bool> delete_translation_style(AppModel& app, std::string id);

QCoro::Task<> save_provider_api_key(AppModel& app, std::string key,
                                    bridge::ApiKeyProvider provider);
QCoro::Task<> logout_provider(AppModel& app, std::string provider_id);
// Opens the page of the provider's pending browser login again (https only).
void reopen_provider_login_page(AppModel& app, const std::string& provider_id);

}  // namespace pellix::app
