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
