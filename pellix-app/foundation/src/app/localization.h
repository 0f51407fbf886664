#pragma once

// The interface's language: Japanese or English, fixed once for the life of the process. The
// user's choice ("ja", "en" or following the system) is stored under "AppleLanguages" in the
// application's settings suite and takes effect at the next launch.

#include <optional>
#include <string_view>

#include <QLocale>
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
// The language code of an identifier such as "en-GB" or "ja_JP", empty when it names none.
QString language_code_of(const QString& identifier);

// The variables that name the language of a process's messages, empty when unset.
struct LocaleEnvironment {
  QString language;     // LANGUAGE: a colon-separated list
  QString lc_all;       // LC_ALL
  QString lc_messages;  // LC_MESSAGES
  QString lang;         // LANG
};
LocaleEnvironment process_locale_environment();

// The system's preferred languages: LANGUAGE's entries, then the first of LC_ALL, LC_MESSAGES and
// LANG that is set. The C and POSIX locales (with any codeset, such as "C.UTF-8") mean
// untranslated text and give "en"; with no locale set the process runs in C. As gettext does,
// LANGUAGE is not read while the locale is plain C or POSIX, so the window speaks as the
// system's other programs do.
QStringList system_languages(const LocaleEnvironment& environment);
QStringList system_languages();

// Fixes the launch language from the suite's stored choice, else the system's languages. Only the
// first call (or the first use of launch_language) decides; later calls change nothing.
void fix_launch_language(const SettingsStore& suite);
// The language a start with this suite and these system languages runs in: the stored choice
// (an array of identifiers) when there is one, else the system's.
DisplayLanguage launch_language_from(const SettingsStore& suite, const QStringList& system);
DisplayLanguage launch_language();

// Dates, times and numbers as the window's language writes them, whatever the system's locale.
QLocale display_locale(DisplayLanguage language);

// Qt's own texts (a message box's standard buttons, a file dialog, a text field's context menu)
// in the window's language, from the toolkit's installed translations. English removes them.
// Returns false when the language's translations are not installed: Qt then speaks English.
bool install_toolkit_translations(DisplayLanguage language);

// A reference resolved in the launch language; safe from any thread.
QString localized(const TextRef& ref);
inline QString localized(const QString& table, const QString& key, QStringList arguments = {}) {
  return localized(text_ref(table, key, std::move(arguments)));
}

}  // namespace pellix::app
