#include "app/localization.h"

#include <mutex>

#include <QLocale>

#include "app/settings_store.h"

namespace pellix::app {
namespace {

// The language code of an identifier such as "en-GB" or "ja_JP", empty when it names none.
QString language_of(const QString& identifier) {
  const QLocale locale(identifier);
  if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage) return {};
  return QLocale::languageToCode(locale.language());
}

std::once_flag launch_once;
DisplayLanguage launch = DisplayLanguage::japanese;

void decide(const SettingsStore* suite) {
  std::call_once(launch_once, [suite] {
    if (suite) {
      if (auto stored = suite->string_list(QStringLiteral("AppleLanguages"))) {
        launch = resolve_language(*stored);
        return;
      }
    }
    launch = resolve_language(system_languages());
  });
}

}  // namespace

std::string_view raw_value(UILanguageSelection selection) {
  switch (selection) {
    case UILanguageSelection::system: return "system";
    case UILanguageSelection::japanese: return "ja";
    case UILanguageSelection::english: return "en";
  }
  return "system";
}

std::optional<UILanguageSelection> ui_language_from_raw(std::string_view raw) {
  if (raw == "system") return UILanguageSelection::system;
  if (raw == "ja") return UILanguageSelection::japanese;
  if (raw == "en") return UILanguageSelection::english;
  return std::nullopt;
}

DisplayLanguage resolve_language(const QStringList& identifiers) {
  for (const QString& identifier : identifiers) {
    const QString code = language_of(identifier);
    if (code == u"ja") return DisplayLanguage::japanese;
    if (code == u"en") return DisplayLanguage::english;
  }
  return DisplayLanguage::japanese;
}

QStringList system_languages() { return QLocale::system().uiLanguages(); }

void fix_launch_language(const SettingsStore& suite) { decide(&suite); }

DisplayLanguage launch_language() {
  decide(nullptr);
  return launch;
}

QString localized(const TextRef& ref) { return resolve_text(ref, launch_language()); }

}  // namespace pellix::app
