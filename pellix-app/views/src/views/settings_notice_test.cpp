// The settings file's trouble reaches the user: a damaged file met at start-up is told once the
// window shows, and a save that fails later is told as it happens.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>

#include "views/settings_notice.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

// The alerts over `window` still shown.
QList<QMessageBox*> notices(QWidget& window) {
  QList<QMessageBox*> shown;
  for (auto* box : window.findChildren<QMessageBox*>("settingsNotice")) {
    if (box->isVisible()) shown.push_back(box);
  }
  return shown;
}

TEST(SettingsNotice, TheWindowTellsOfADamagedFileOnceAndOfALaterFailedSave) {
  testing::application();
  QTemporaryDir dir;
  const QString path = dir.filePath("suite.json");
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"AppleLanguages": ["en"], "display.bodyFont)");
  }
  // Start-up reads the suite (for the language) before the window exists.
  const SettingsStore suite(path);
  EXPECT_EQ(suite.string_list("AppleLanguages"), std::nullopt);
  const QStringList kept = QDir(dir.path()).entryList({"suite.json.damaged-*"}, QDir::Files);
  ASSERT_EQ(kept.size(), 1);

  QWidget window;
  window.show();
  show_settings_problems(window, suite, DisplayLanguage::english);
  ASSERT_EQ(notices(window).size(), 1);
  QMessageBox* damaged = notices(window)[0];
  EXPECT_EQ(damaged->text(), "Your settings were reset");
  EXPECT_TRUE(damaged->informativeText().contains(dir.filePath(kept[0])))
      << damaged->informativeText().toStdString();
  damaged->accept();
  ASSERT_TRUE(testing::spin_until([&] { return notices(window).isEmpty(); }));

  // A save into a folder that cannot exist fails; each model holds its own copy of the suite.
  QFile blocker(dir.filePath("blocker"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  QWidget other;
  other.show();
  const SettingsStore blocked(dir.filePath("blocker/suite.json"));
  show_settings_problems(other, blocked, DisplayLanguage::japanese);
  EXPECT_TRUE(notices(other).isEmpty());
  SettingsStore copy = blocked;
  EXPECT_FALSE(copy.set("display.bodyFontSize", 18));
  EXPECT_FALSE(copy.set("display.bodyFontSize", 19));
  ASSERT_TRUE(testing::spin_until([&] { return !notices(other).isEmpty(); }));
  testing::spin(std::chrono::milliseconds(100));
  ASSERT_EQ(notices(other).size(), 1);
  EXPECT_EQ(notices(other)[0]->text(), "設定を保存できませんでした");
  EXPECT_FALSE(notices(other)[0]->detailedText().isEmpty());
  EXPECT_TRUE(notices(window).isEmpty());
}

// The file is read for the language before the window's language is known; what went wrong is
// still told in that language once the window shows it.
TEST(SettingsNotice, OurOwnWordsForADamagedFileFollowTheWindowsLanguage) {
  testing::application();
  struct Case {
    DisplayLanguage language;
    const char* detail;
  };
  const Case kCases[] = {
      {DisplayLanguage::english, "The settings file does not hold a JSON object."},
      {DisplayLanguage::japanese, "設定ファイルに JSON オブジェクトが入っていません。"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.detail);
    QTemporaryDir dir;
    const QString path = dir.filePath("suite.json");
    {
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(R"(["ja"])");
    }
    const SettingsStore suite(path);
    EXPECT_EQ(suite.string_list("AppleLanguages"), std::nullopt);
    QWidget window;
    window.show();
    show_settings_problems(window, suite, c.language);
    ASSERT_EQ(notices(window).size(), 1);
    EXPECT_EQ(notices(window)[0]->detailedText(), QString::fromUtf8(c.detail));
    notices(window)[0]->accept();
    ASSERT_TRUE(testing::spin_until([&] { return notices(window).isEmpty(); }));
  }
}

}  // namespace
}  // namespace pellix::app
