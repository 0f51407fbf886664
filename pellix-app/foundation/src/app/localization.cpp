#include "app/localization.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <memory>
#include <mutex>

#include "app/settings_store.h"
#include "app/string_tables.h"

namespace pellix::app {
namespace {

std::once_flag launch_once;
DisplayLanguage launch = DisplayLanguage::japanese;

void decide(const SettingsStore* suite) {
  std::call_once(launch_once, [suite] {
    launch = suite ? launch_language_from(*suite, system_languages())
                   : resolve_language(system_languages());
  });
}

// Qt's Japanese catalogue still files the file dialog's kind of a folder and of a drive under
// their former context, so they came out in English in a Japanese dialog; the tables answer
// them. Every other text is left to the catalogue (an empty answer passes it on).
class ToolkitGapsTranslator final : public QTranslator {
 public:
  explicit ToolkitGapsTranslator(DisplayLanguage language) : language_(language) {}
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* source, const char* /*disambiguation*/,
                    int /*n*/) const override {
    if (qstrcmp(context, "QAbstractFileIconProvider") != 0) return {};
    if (qstrcmp(source, "Folder") == 0)
      return resolve_text(text_ref("App", "files.folder"), language_);
    if (qstrcmp(source, "Drive") == 0)
      return resolve_text(text_ref("App", "files.drive"), language_);
    return {};
  }

 private:
  DisplayLanguage language_;
};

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

QString language_code_of(const QString& identifier) {
  const QLocale locale(identifier);
  if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage) return {};
  return QLocale::languageToCode(locale.language());
}

DisplayLanguage resolve_language(const QStringList& identifiers) {
  for (const QString& identifier : identifiers) {
    const QString code = language_code_of(identifier);
    if (code == u"ja") return DisplayLanguage::japanese;
    if (code == u"en") return DisplayLanguage::english;
  }
  return DisplayLanguage::japanese;
}

LocaleEnvironment process_locale_environment() {
  return {qEnvironmentVariable("LANGUAGE"), qEnvironmentVariable("LC_ALL"),
          qEnvironmentVariable("LC_MESSAGES"), qEnvironmentVariable("LANG")};
}

QStringList system_languages(const LocaleEnvironment& environment) {
  QString locale = QStringLiteral("C");
  for (const QString* name : {&environment.lc_all, &environment.lc_messages, &environment.lang}) {
    if (!name->isEmpty()) {
      locale = *name;
      break;
    }
  }
  QStringList names;
  if (locale != u"C" && locale != u"POSIX") {
    names = environment.language.split(QLatin1Char(':'), Qt::SkipEmptyParts);
  }
  names.push_back(locale);
  QStringList languages;
  for (const QString& name : names) {
    // "ja_JP.UTF-8@mod" names the language ja_JP; the codeset and modifier say nothing of it.
    const QString base = name.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
    languages.push_back(base == u"C" || base == u"POSIX" ? QStringLiteral("en") : base);
  }
  return languages;
}

QStringList system_languages() { return system_languages(process_locale_environment()); }

void fix_launch_language(const SettingsStore& suite) { decide(&suite); }

DisplayLanguage launch_language_from(const SettingsStore& suite, const QStringList& system) {
  if (auto stored = suite.string_list(QStringLiteral("AppleLanguages"))) {
    return resolve_language(*stored);
  }
  return resolve_language(system);
}

DisplayLanguage launch_language() {
  decide(nullptr);
  return launch;
}

QLocale display_locale(DisplayLanguage language) {
  return QLocale(language == DisplayLanguage::japanese ? QLocale::Japanese : QLocale::English);
}

bool install_toolkit_translations(DisplayLanguage language) {
  // One translator for the process, installed at most once: the application's language is fixed
  // for its life, and a test that shows both languages swaps it between windows.
  static QTranslator* installed = nullptr;
  static QTranslator* gaps = nullptr;
  for (QTranslator** translator : {&installed, &gaps}) {
    if (!*translator) continue;
    QCoreApplication::removeTranslator(*translator);
    delete *translator;
    *translator = nullptr;
  }
  if (language == DisplayLanguage::english) return true;
  auto translator = std::make_unique<QTranslator>();
  // "qtbase" holds the widgets' texts; "qt" is only a catalogue that names it.
  if (!translator->load(QLocale(QLocale::Japanese), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    return false;
  }
  installed = translator.release();
  QCoreApplication::installTranslator(installed);
  gaps = new ToolkitGapsTranslator(language);
  QCoreApplication::installTranslator(gaps);
  return true;
}

QString localized(const TextRef& ref) { return resolve_text(ref, launch_language()); }

}  // namespace pellix::app
