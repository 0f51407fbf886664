/*
 * Keeps the interface language choice in the settings store and works out whether it takes effect
 * only after a restart. select writes or removes the stored list and then calls reload, which
 * derives both observed fields from the store, so the choice is read back by the same path as at
 * construction. active_ stays the language this run was given.
 */
#include "models/ui_language_preferences.h"

#include <QJsonArray>

namespace pellix::app {
namespace {

const QString kLanguagesKey = QStringLiteral("AppleLanguages");

}  // namespace

UILanguagePreferences::UILanguagePreferences(SettingsStore suite, DisplayLanguage active,
                                             SystemLanguages system_languages, QObject* parent)
    : ObservedModel(parent),
      suite_(std::move(suite)),
      active_(active),
      system_languages_(system_languages ? std::move(system_languages) : SystemLanguages([] {
        // Qualified because the constructor's parameter of the same name hides the function.
        return pellix::app::system_languages();
      })) {
  reload();
}

void UILanguagePreferences::select(UILanguageSelection selection) {
  switch (selection) {
    case UILanguageSelection::japanese:
      suite_.set(kLanguagesKey, QJsonArray{QStringLiteral("ja")});
      break;
    case UILanguageSelection::english:
      suite_.set(kLanguagesKey, QJsonArray{QStringLiteral("en")});
      break;
    case UILanguageSelection::system:
      // Following the system is stored as the absence of the key.
      suite_.remove(kLanguagesKey);
      break;
  }
  reload();
}

void UILanguagePreferences::reload() {
  UILanguageSelection stored = UILanguageSelection::system;
  const QJsonValue value = suite_.value(kLanguagesKey);
  QStringList kept;
  bool strings = value.isArray();
  for (const QJsonValue& entry : value.toArray()) {
    if (!entry.isString()) {
      // One entry that is not a string disqualifies the whole list: the selection reads as system
      // and the stored value stays untouched.
      strings = false;
      break;
    }
    const QString code = language_code_of(entry.toString());
    if (code == u"ja" || code == u"en") kept.push_back(entry.toString());
  }
  // An empty list is left as it is: at the next start it decides Japanese, as the launch rule
  // reads it.
  if (strings && !value.toArray().isEmpty()) {
    if (kept.isEmpty()) {
      // A list naming neither Japanese nor English is dropped, so the system's languages decide
      // from now on.
      suite_.remove(kLanguagesKey);
    } else {
      stored = resolve_language(kept) == DisplayLanguage::japanese ? UILanguageSelection::japanese
                                                                   : UILanguageSelection::english;
    }
  }
  const DisplayLanguage effective =
      stored == UILanguageSelection::japanese  ? DisplayLanguage::japanese
      : stored == UILanguageSelection::english ? DisplayLanguage::english
                                               : resolve_language(system_languages_());
  assign(selection_, stored);
  // Compares languages, not selections: running in English, choosing Japanese sets this, and going
  // back to English clears it, as does system when that resolves to English.
  assign(requires_restart_, effective != active_);
}

QString summary_template_display_name(const std::string& id, const std::string& name,
                                      DisplayLanguage language) {
  // Matched by id, so a template with another id keeps its stored name, even if that name is
  // "general".
  for (const char* builtin : {"general", "meeting", "speech"}) {
    if (id == builtin) {
      return resolve_text(
          text_ref("Analysis", QStringLiteral("summaryTemplate.%1.name").arg(builtin)), language);
    }
  }
  return QString::fromStdString(name);
}

}  // namespace pellix::app

#include "moc_ui_language_preferences.cpp"
