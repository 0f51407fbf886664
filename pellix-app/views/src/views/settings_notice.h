#pragma once

// Tells the user when the settings file could not be used: what start-up met (a damaged file set
// aside, an unreadable one left alone), then each later failure to save, as it happens. Each is
// an alert over the window in the window's language, with the system's words as its details.

#include "app/settings_store.h"
#include "app/string_tables.h"

class QWidget;

namespace pellix::app {

void show_settings_problems(QWidget& window, const SettingsStore& suite, DisplayLanguage language);

}  // namespace pellix::app
