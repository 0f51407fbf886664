#include <cstdlib>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTemporaryDir>

#include "app/localization.h"
#include "app/settings_store.h"
#include "app/string_tables.h"

namespace pellix::app {
namespace {

TEST(Localization, TheFirstJapaneseOrEnglishIdentifierDecidesAndNoneGivesJapanese) {
  struct Case {
    QStringList identifiers;
    DisplayLanguage expected;
  };
  const Case kCases[] = {
      {{"fr-FR", "en-GB", "ja-JP"}, DisplayLanguage::english},
      {{"fr-FR"}, DisplayLanguage::japanese},
      {{}, DisplayLanguage::japanese},
      {{"ja_JP", "en_US"}, DisplayLanguage::japanese},
      {{"de", "en-US"}, DisplayLanguage::english},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(resolve_language(c.identifiers), c.expected) << c.identifiers.join(",").toStdString();
  }
}

TEST(Localization, TheSystemsListFollowsTheLocaleVariablesAndCMeansEnglish) {
  struct Case {
    LocaleEnvironment environment;  // LANGUAGE, LC_ALL, LC_MESSAGES, LANG
    DisplayLanguage expected;
  };
  const Case kCases[] = {
      {{"", "", "", "C.UTF-8"}, DisplayLanguage::english},
      {{"", "", "", "C"}, DisplayLanguage::english},
      {{"", "", "", "POSIX"}, DisplayLanguage::english},
      {{"", "", "", ""}, DisplayLanguage::english},
      {{"", "", "", "ja_JP.UTF-8"}, DisplayLanguage::japanese},
      {{"", "", "", "en_GB"}, DisplayLanguage::english},
      {{"", "", "", "fr_FR.UTF-8"}, DisplayLanguage::japanese},
      {{"fr:ja", "", "", "en_US.UTF-8"}, DisplayLanguage::japanese},
      {{"fr::en_GB", "", "", "ja_JP.UTF-8"}, DisplayLanguage::english},
      {{"fr", "", "", "fr_FR.UTF-8"}, DisplayLanguage::japanese},
      // A C.UTF-8 locale still reads LANGUAGE; plain C and POSIX do not.
      {{"ja", "", "", "C.UTF-8"}, DisplayLanguage::japanese},
      {{"ja", "", "", "C"}, DisplayLanguage::english},
      {{"ja", "", "POSIX", "ja_JP.UTF-8"}, DisplayLanguage::english},
      {{"fr:ja", "", "", ""}, DisplayLanguage::english},
      // The first of LC_ALL, LC_MESSAGES and LANG that is set is the only one read.
      {{"", "C.UTF-8", "ja_JP.UTF-8", "ja_JP.UTF-8"}, DisplayLanguage::english},
      {{"", "", "en_US.UTF-8", "ja_JP.UTF-8"}, DisplayLanguage::english},
      {{"", "ja_JP.UTF-8", "", "C.UTF-8"}, DisplayLanguage::japanese},
      {{"", "", "fr_FR@euro", "en_GB"}, DisplayLanguage::japanese},
  };
  for (const Case& c : kCases) {
    const LocaleEnvironment& e = c.environment;
    EXPECT_EQ(resolve_language(system_languages(e)), c.expected)
        << (QStringList{e.language, e.lc_all, e.lc_messages, e.lang}.join('|')).toStdString();
  }
  EXPECT_EQ(system_languages({"fr:ja", "", "", "ja_JP.UTF-8@mod"}),
            (QStringList{"fr", "ja", "ja_JP"}));
}

// The launch language comes from the process's own variables when the suite holds no choice (a
// child process: the language is fixed once per process).
TEST(LocalizationDeathTest, AFreshMachinesCUtf8LocaleLaunchesInEnglish) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QTemporaryDir dir;
  const SettingsStore suite(dir.filePath("suite.json"));
  EXPECT_EXIT(
      {
        ::unsetenv("LANGUAGE");
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANG", "C.UTF-8", 1);
        fix_launch_language(suite);
        std::_Exit(launch_language() == DisplayLanguage::english ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Localization, SelectionsReadExactlyTheirThreeRawValues) {
  EXPECT_EQ(ui_language_from_raw("ja"), UILanguageSelection::japanese);
  EXPECT_EQ(ui_language_from_raw("en"), UILanguageSelection::english);
  EXPECT_EQ(ui_language_from_raw("system"), UILanguageSelection::system);
  EXPECT_EQ(ui_language_from_raw("EN"), std::nullopt);
  EXPECT_EQ(raw_value(UILanguageSelection::japanese), "ja");
}

TEST(StringTables, AKeyResolvesInEachLanguageAndAMissingKeyShowsItself) {
  const TextRef failed = text_ref("App", "presentationIssue.failed");
  EXPECT_EQ(resolve_text(failed, DisplayLanguage::english), "The operation failed.");
  EXPECT_EQ(resolve_text(failed, DisplayLanguage::japanese), "操作に失敗しました。");
  EXPECT_EQ(resolve_text(text_ref("App", "no.such.key"), DisplayLanguage::english), "no.such.key");
  // A missing key with arguments shows its arguments one after the other.
  EXPECT_EQ(resolve_text(text_ref("App", "no.such.key", {"18", "x"}), DisplayLanguage::english),
            "18x");
}

TEST(StringTables, ArgumentsKeepTheirOrderAndAreNotSubstitutedTwice) {
  const TextRef error = text_ref("Audio", "audioDevices.coreAudioError", {"Reading %2", "-50"});
  EXPECT_EQ(resolve_text(error, DisplayLanguage::english), "Reading %2 (status -50)");
  EXPECT_EQ(resolve_text(text_ref("App", "bodyTextSettings.reset", {"18"}),
                         DisplayLanguage::japanese),
            "18 pt に戻す");
}

TEST(StringTables, BothLanguagesHoldTheSameKeysInEveryTable) {
  for (const char* table :
       {"AI", "Account", "Analysis", "App", "Audio", "Media", "Recording", "Screen", "Settings",
        "Workspace"}) {
    const QStringList english = table_keys(table, DisplayLanguage::english);
    EXPECT_FALSE(english.isEmpty()) << table;
    EXPECT_EQ(english, table_keys(table, DisplayLanguage::japanese)) << table;
  }
}

TEST(SettingsStore, ValuesKeepTheirTypeAndSurviveAReopen) {
  QTemporaryDir dir;
  const QString path = dir.filePath("suite.json");
  {
    SettingsStore store(path);
    store.set("recording.mode", QString("both"));
    store.set("flag", true);
    store.set("AppleLanguages", QJsonArray{"en"});
  }
  SettingsStore store(path);
  EXPECT_EQ(store.string("recording.mode"), "both");
  EXPECT_TRUE(store.value("flag").isBool());
  EXPECT_EQ(store.string("flag"), std::nullopt);
  EXPECT_EQ(store.string_list("AppleLanguages"), QStringList{"en"});
  store.remove("recording.mode");
  EXPECT_EQ(SettingsStore(path).string("recording.mode"), std::nullopt);
}

}  // namespace
}  // namespace pellix::app
