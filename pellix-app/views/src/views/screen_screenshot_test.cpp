// A screenshot taken through the window on the test's own X display: the page shows the new
// capture in its list with nothing drawn over it, the empty-state text gone, and the text on
// the screen read by the real recognizer into the capture's original-text tab, with no
// analysis failure reported on the way.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include "models/app_model.h"
#include "models/testing/engine_models.h"
#include "views/issue_view.h"
#include "views/main_window.h"
#include "views/screen_section.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

using testing::spin_until;

// The share of the rectangle's pixels that are (nearly) black.
double screenshot_test_black_share(const QImage& image, const QRect& rect) {
  const QRect inside = rect.intersected(image.rect());
  if (inside.isEmpty()) return 0.0;
  qint64 black = 0;
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      if (qRed(pixel) < 24 && qGreen(pixel) < 24 && qBlue(pixel) < 24) ++black;
    }
  }
  return static_cast<double>(black) / static_cast<double>(inside.width() * inside.height());
}

class ScreenshotWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::application();
    output_ = qEnvironmentVariable("PELLIX_TEST_OUTPUT", dir_.path());
  }

  AppStartupDependencies dependencies() {
    AppStartupDependencies startup = testing::engine_startup(dir_, nullptr);
    startup.screen_capture = [](bridge::EngineClient* client) {
      return make_session_screen_capture(client, nullptr);
    };
    return startup;
  }

  QTemporaryDir dir_;
  QString output_;
};

TEST_F(ScreenshotWindowTest, AScreenshotIsListedWithNothingOverTheListAndItsTextIsRecognized) {
  if (qEnvironmentVariable("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs Xvfb";
  // Words the recognizer reads reliably, large and black on white under the window, on a
  // white screen.
  QLabel words(QStringLiteral("Quarterly budget meeting"));
  words.setWindowFlags(Qt::FramelessWindowHint);
  QFont font = words.font();
  font.setPixelSize(64);
  words.setFont(font);
  words.setAlignment(Qt::AlignLeft | Qt::AlignBottom);
  words.setStyleSheet(QStringLiteral("background: white; color: black; padding: 80px;"));
  words.setGeometry(0, 0, 1280, 900);
  words.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&words));

  AppModel model(SettingsStore(dir_.filePath("settings.json")), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  window.setGeometry(0, 0, 1280, 600);
  window.show();
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  model.workspace().set_section(WorkspaceSection::screen);
  model.screen().set_screenshot_target(ScreenshotTargetMode::display);
  auto* section = window.findChild<ScreenSection*>();
  ASSERT_TRUE(section);
  auto* empty = section->findChild<QLabel*>("screenEmpty");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(spin_until([&] { return empty->isVisible(); }));

  auto* button = window.findChild<QPushButton*>("workspaceScreenshotButton");
  ASSERT_TRUE(button);
  ASSERT_TRUE(spin_until([&] { return button->isVisible() && button->isEnabled(); }));
  button->click();
  auto* list = section->findChild<QListWidget*>("screenList");
  ASSERT_TRUE(list);
  ASSERT_TRUE(spin_until([&] {
    return list->count() == 1 && model.screen().snapshot() &&
           model.screen().screenshot_phase() == ScreenCapturePhase::idle;
  }));
  EXPECT_FALSE(model.screen().screenshot_error().has_value())
      << model.screen().screenshot_error()->details.value_or(QString()).toStdString();
  auto* issue = section->findChild<IssueView*>("screenshotIssue");
  ASSERT_TRUE(issue);
  EXPECT_FALSE(issue->isVisible());

  // The page as it is drawn, after every pending layout and paint.
  QTest::qWait(300);
  EXPECT_FALSE(empty->isVisible());
  const QImage page = section->grab().toImage();
  page.save(QDir(output_).filePath(QStringLiteral("screen-screenshot.png")));
  const QRect over_list(list->mapTo(section, QPoint(0, 0)), list->size());
  EXPECT_LT(screenshot_test_black_share(page, over_list), 0.05)
      << "something black is drawn over the capture list";
  // The display shows what X draws, native child windows included.
  const QPoint origin = list->mapToGlobal(QPoint(0, 0));
  const QImage shown = window.screen()
                           ->grabWindow(0, origin.x(), origin.y(), list->width(), list->height())
                           .toImage();
  shown.save(QDir(output_).filePath(QStringLiteral("screen-screenshot-display.png")));
  EXPECT_LT(screenshot_test_black_share(shown, shown.rect()), 0.05)
      << "the display shows something black over the capture list";
  const QRect visible_empty(empty->mapTo(section, QPoint(0, 0)), empty->size());
  EXPECT_FALSE(empty->isVisibleTo(section)) << "the empty-state text stays under the detail at "
                                            << visible_empty.x() << "," << visible_empty.y();

  // The words on the screen reach the capture's original-text tab.
  model.workspace().set_screen_tab(ScreenDetailTab::original);
  auto* text = section->findChild<QPlainTextEdit*>("screenAnalysisText");
  ASSERT_TRUE(text);
  EXPECT_TRUE(spin_until(
      [&] { return text->toPlainText().contains(QStringLiteral("budget"), Qt::CaseInsensitive); },
      std::chrono::milliseconds(60000)))
      << text->toPlainText().toStdString();
  EXPECT_FALSE(model.screen().screenshot_error().has_value());
}

}  // namespace
}  // namespace pellix::app
