#pragma once

// The interface's language: Japanese or English, fixed once for the life of the process. The
// user's choice ("ja", "en" or following the system) is stored under "AppleLanguages" in the
// application's settings suite and takes effect at the next launch.

#include <optional>
#include <string_view>

#include <QString>
#include <QStringList>

#include "app/string_tables.h"

namespace pellix::app {

class SettingsStore;

enum class UILanguageSelection : unsigned char { system, japanese, english };

std::string_view raw_value(UILanguageSelection selection);
// Exactly "system", "ja" or "en".
std::optional<UILanguageSelection> ui_language_from_raw(std::string_view raw);

// The first identifier whose language is Japanese or English decides; none (or an empty list)
// gives Japanese.
DisplayLanguage resolve_language(const QStringList& identifiers);

// The system's preferred languages (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
QStringList system_languages();

// Fixes the launch language from the suite's stored choice, else the system's languages. Only the
// first call (or the first use of launch_language) decides; later calls change nothing.
void fix_launch_language(const SettingsStore& suite);
DisplayLanguage launch_language();

// A reference resolved in the launch language; safe from any thread.
QString localized(const TextRef& ref);
inline QString localized(const QString& table, const QString& key, QStringList arguments = {}) {
  return localized(text_ref(table, key, std::move(arguments)));
}

}  // namespace pellix::app
