// The reading preferences: what a stored value reads as, and what each operation writes.

#include <gtest/gtest.h>

#include <QJsonValue>
#include <QTemporaryDir>

#include "capture/testing/event_loop.h"
#include "models/text_display_preferences.h"

namespace pellix::app {
namespace {

class TextDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::core_application(); }
  // Each call opens a new store on the same path in this test's temporary folder, so a second
  // store can check what the first one wrote.
  SettingsStore store() const { return SettingsStore(dir_.filePath("suite.json")); }
  QTemporaryDir dir_;
};

TEST_F(TextDisplayTest, StoredValuesOutsideTheirRulesReadAsTheDefaults) {
  struct Case {
    QJsonValue size;
    QJsonValue markdown;
    int expected_size;
    bool expected_markdown;
  };
  // The two columns are judged independently: 11 with false loses the size but keeps the flag.
  // Nothing is converted, so the string "16" and the numbers 0 and 1 count as the wrong type, and
  // 16.5 is not rounded. The rows with 12 and 24 show that both ends of the range are accepted.
  const Case kCases[] = {
      {QJsonValue::Undefined, QJsonValue::Undefined, 18, true},
      {11, false, 18, false},
      {25, 0, 18, true},
      {"16", "false", 18, true},
      {16.5, 1, 18, true},
      {12, true, 12, true},
      {24, false, 24, false},
  };
  for (const Case& c : kCases) {
    SettingsStore suite = store();
    // The rows share one file, so both keys are cleared first; otherwise an undefined row would
    // read the values of the row before it.
    suite.remove("display.bodyFontSize");
    suite.remove("display.analysisMarkdownEnabled");
    if (!c.size.isUndefined()) suite.set("display.bodyFontSize", c.size);
    if (!c.markdown.isUndefined()) suite.set("display.analysisMarkdownEnabled", c.markdown);
    TextDisplayPreferences preferences(suite);
    EXPECT_EQ(preferences.body_font_size(), c.expected_size) << c.size.toVariant().toString().toStdString();
    EXPECT_EQ(preferences.analysis_markdown_enabled(), c.expected_markdown);
  }
}

TEST_F(TextDisplayTest, OnlySizesWithinTheRangeAreStoredAndResetStoresTheDefault) {
  TextDisplayPreferences preferences(store());
  int changes = 0;
  QObject::connect(&preferences, &ObservedModel::changed, [&] { ++changes; });
  preferences.set_body_font_size(30);
  preferences.set_body_font_size(11);
  EXPECT_EQ(preferences.body_font_size(), 18);
  EXPECT_FALSE(preferences.can_reset_body_font_size());
  // The refused sizes must leave no trace in the file either, which the field alone would not
  // show.
  EXPECT_TRUE(store().value("display.bodyFontSize").isUndefined());
  EXPECT_EQ(changes, 0);
  preferences.set_body_font_size(16);
  EXPECT_EQ(store().value("display.bodyFontSize").toInt(), 16);
  EXPECT_TRUE(preferences.can_reset_body_font_size());
  EXPECT_EQ(changes, 1);
  // Setting the size it already has sends no second change notification, so the count stays at 1.
  preferences.set_body_font_size(16);
  EXPECT_EQ(changes, 1);
  preferences.reset_body_font_size();
  EXPECT_EQ(preferences.body_font_size(), 18);
  EXPECT_FALSE(preferences.can_reset_body_font_size());
  // After a reset the key still exists and holds 18, unlike the undefined value at the start.
  EXPECT_EQ(store().value("display.bodyFontSize").toInt(), 18);
  preferences.set_analysis_markdown_enabled(false);
  EXPECT_EQ(store().value("display.analysisMarkdownEnabled"), QJsonValue(false));
  // A second object built on the same file stands in for the next start of the application.
  EXPECT_FALSE(TextDisplayPreferences(store()).analysis_markdown_enabled());
}

}  // namespace
}  // namespace pellix::app

namespace pellix::app {
namespace {

TEST_F(TextDisplayTest, TheEnvironmentCarriesTheValuesAndDefaultsToEighteenPointsAndMarkdown) {
  EXPECT_EQ(TextDisplayEnvironment{}, (TextDisplayEnvironment{18, true}));
  TextDisplayPreferences preferences(store());
  preferences.set_body_font_size(14);
  preferences.set_analysis_markdown_enabled(false);
  EXPECT_EQ(preferences.environment(), (TextDisplayEnvironment{14, false}));
}

}  // namespace
}  // namespace pellix::app
