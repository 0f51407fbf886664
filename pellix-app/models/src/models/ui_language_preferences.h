#pragma once

// The interface language the user chose, as the general settings page shows and changes it. The
// running window keeps the language it started with; a new choice is stored in the settings suite
// under "AppleLanguages" and used from the next start, and until then the page says so.

#include <QStringList>
#include <functional>
#include <string>

#include "app/localization.h"
#include "app/settings_store.h"
#include "models/observed_model.h"

namespace pellix::app {

class UILanguagePreferences : public ObservedModel {
  Q_OBJECT

 public:
  using SystemLanguages = std::function<QStringList()>;

  // `active` is the language this process runs in; `system_languages` is the system's preferred
  // list (LANGUAGE, LC_ALL, LC_MESSAGES, LANG unless a test gives its own).
  UILanguagePreferences(SettingsStore suite, DisplayLanguage active,
                        SystemLanguages system_languages = {}, QObject* parent = nullptr);

  DisplayLanguage active() const { return active_; }
  UILanguageSelection selection() const { return selection_; }
  // The stored choice names another language than the running one.
  bool requires_restart() const { return requires_restart_; }

  // Stores the choice ("system" removes it) and reads it back.
  void select(UILanguageSelection selection);
  // Reads the stored choice again, so a change made outside the application shows. A stored list
  // that names neither Japanese nor English is removed; a value of another type is left alone
  // and reads as the system's choice.
  void reload();

 private:
  SettingsStore suite_;
  DisplayLanguage active_;
  SystemLanguages system_languages_;
  UILanguageSelection selection_ = UILanguageSelection::system;
  bool requires_restart_ = false;
};

// The name a summary template is shown under: the three built-in templates by their name in
// `language`, any other by its stored name.
QString summary_template_display_name(const std::string& id, const std::string& name,
                                      DisplayLanguage language);

}  // namespace pellix::app
