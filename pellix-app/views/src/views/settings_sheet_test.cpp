// The settings sheet over a main window: its pages follow the workspace, it never keeps the main
// window from closing, a left click behind it closes it, and the general page edits the reading
// preferences. Every text it shows comes from the tables in both languages.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QCoro/QCoroTask>

#include "models/app_model.h"
#include "views/settings_sheet.h"
#include "views/testing/window_application.h"
#include "views/text.h"

namespace pellix::app {
namespace {

using testing::application;
using testing::check_texts;
using testing::spin;
using testing::spin_until;

// Sends a press and its release to the centre of `target`. sendEvent delivers synchronously and
// runs the event filters, so what they do at once is done when this returns. The target has to
// survive its own press, because the release is mapped through it and sent to it too.
void click(QWidget* target, Qt::MouseButton button) {
  const QPointF at(target->width() / 2.0, target->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, target->mapToGlobal(at), button, button,
                    Qt::NoModifier);
  QApplication::sendEvent(target, &press);
  // By Qt's convention a release names its button but no longer lists it among those held, hence
  // NoButton here where the press passes `button`.
  QMouseEvent release(QEvent::MouseButtonRelease, at, target->mapToGlobal(at), button,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(target, &release);
}

// A shown main window, a model without an engine and a way to open the real sheet over them. The
// window, model and settings are fresh for each test, so a test starts from the default
// preferences.
class SettingsSheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window owns the label, so the fixture keeps a plain pointer and does not delete it.
    behind_ = new QLabel("behind", &window_);
    window_.setCentralWidget(behind_);
    window_.resize(600, 400);
    window_.show();
  }
  // Opens the settings on `page` through the root model, and its sheet over the window.
  SettingsSheet* open(SettingsPage page, std::optional<CaptureSettingsKind> focus,
                      DisplayLanguage language = DisplayLanguage::english) {
    // EXPECT rather than ASSERT, since ASSERT can't leave a function that returns a value. The
    // call has to come first: it puts up the modal that is dereferenced next, and a modal other
    // than the settings gives no sheet.
    EXPECT_TRUE(model_.open_settings(page, focus));
    auto* sheet = static_cast<SettingsSheet*>(
        make_settings_sheet(*model_.workspace().modal(), &window_, model_, language));
    // A closed sheet deletes itself, so a test that looks at it after closing needs a QPointer or
    // has to clear this attribute first.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // QDialog::open makes the dialog window modal before showing it. That is the value the
    // termination policy saves and later gives back.
    sheet->open();
    EXPECT_TRUE(spin_until([&] { return sheet->isVisible(); }));
    return sheet;
  }

  static AppStartupDependencies no_engine() {
    AppStartupDependencies startup;
    startup.directory = [] { return std::filesystem::path("/nonexistent"); };
    // Making a client fails at every attempt, so the model runs without an engine.
    startup.make_client = [](const std::filesystem::path&)
        -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
      return std::unexpected(bridge::EngineFailure::failed("not in these tests"));
    };
    return startup;
  }

  // The order of these members matters: the application must exist before a widget does, and
  // `model_` takes `settings_`. Members are destroyed in reverse, so the window and a sheet still
  // parented to it go before the model the sheet refers to.
  QApplication& application_ = application();
  QTemporaryDir dir_;
  SettingsStore settings_{dir_.filePath("settings.json")};
  AppModel model_{settings_, no_engine()};
  QMainWindow window_;
  QLabel* behind_ = nullptr;
};

TEST_F(SettingsSheetTest, OpensOnItsPageAndAPageChosenThereIsTheWorkspacesPage) {
  SettingsSheet* sheet = open(SettingsPage::capture, CaptureSettingsKind::recording);
  auto* pages = sheet->findChild<QStackedWidget*>("settingsPages");
  EXPECT_EQ(pages->currentWidget()->objectName(), "settingsPage-capture");
  EXPECT_TRUE(sheet->findChild<QWidget*>("disconnectPolicyPicker")->isVisible());
  sheet->findChild<QListWidget*>("settingsPageList")->setCurrentRow(0);
  // Stops the test here if the modal is gone, since the next check dereferences it.
  ASSERT_TRUE(model_.workspace().modal() && model_.workspace().modal()->settings_sheet());
  EXPECT_EQ(model_.workspace().modal()->settings_sheet()->page, SettingsPage::general);
  EXPECT_EQ(model_.presented_settings()->page, SettingsPage::general);
  EXPECT_EQ(pages->currentWidget()->objectName(), "settingsPage-general");
  // Asked for another page while open, the same sheet shows it.
  model_.open_settings(SettingsPage::summary, std::nullopt);
  // Checked without spinning the event loop, so the sheet has to follow the model within the call
  // itself.
  EXPECT_EQ(pages->currentWidget()->objectName(), "settingsPage-summary");
  EXPECT_TRUE(sheet->isVisible());
  sheet->reject();
}

TEST_F(SettingsSheetTest, NeverBlocksTheMainWindowAndGivesItsModalityBackWhenItCloses) {
  SettingsSheet* sheet = open(SettingsPage::general, std::nullopt);
  // Nothing modal: the main window's close (and so the quit) reaches the application.
  EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);
  EXPECT_EQ(sheet->windowModality(), Qt::NonModal);
  const QPointer<SettingsSheet> alive(sheet);
  // Keeps the sheet alive after reject so that its restored modality can be read; the test then
  // deletes it itself.
  sheet->setAttribute(Qt::WA_DeleteOnClose, false);
  sheet->reject();
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  delete sheet;

  // Moving from one window to another gives the first its value back before changing the second.
  QWidget first;
  QWidget second;
  first.setWindowModality(Qt::WindowModal);
  second.setWindowModality(Qt::ApplicationModal);
  SheetTerminationPolicy policy;
  policy.update_tracked_window(&first);
  // Tracking the same window again must not save again: its modality is NonModal by now, and
  // saving that would lose the WindowModal expected back below.
  policy.update_tracked_window(&first);
  EXPECT_EQ(first.windowModality(), Qt::NonModal);
  policy.update_tracked_window(&second);
  EXPECT_EQ(first.windowModality(), Qt::WindowModal);
  EXPECT_EQ(second.windowModality(), Qt::NonModal);
  policy.restore_tracked_window();
  EXPECT_EQ(second.windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(policy.tracked_window(), nullptr);
}

TEST_F(SettingsSheetTest, ALeftClickBehindClosesItButNotAnotherClickItsOwnSheetOrClosing) {
  QPointer<SettingsSheet> sheet = open(SettingsPage::general, std::nullopt);
  int reached = 0;
  // Counts the presses that get as far as the label and returns false, so it consumes none.
  // Filters on the application run before those on an object, so a press stopped there is not
  // counted.
  struct Counter : QObject {
    int* count;
    explicit Counter(int* c) : count(c) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::MouseButtonPress) ++*count;
      return false;
    }
  } counter(&reached);
  behind_->installEventFilter(&counter);
  click(behind_, Qt::RightButton);
  EXPECT_TRUE(sheet->isVisible());
  click(sheet->findChild<QWidget*>("settingsPageList"), Qt::LeftButton);
  EXPECT_TRUE(sheet->isVisible());
  // A confirmation over the sheet keeps it open.
  auto* own = new QMessageBox(sheet);
  own->setWindowModality(Qt::WindowModal);
  own->show();
  ASSERT_TRUE(spin_until([&] { return own->isVisible(); }));
  click(behind_, Qt::LeftButton);
  EXPECT_TRUE(sheet->isVisible());
  own->hide();
  click(behind_, Qt::LeftButton);
  // Either outcome counts as closed: hidden, or already deleted, in which case the QPointer is
  // null.
  ASSERT_TRUE(spin_until([&] { return !sheet || !sheet->isVisible(); }));
  // Covers three presses on the label: the right click, the left click under the message box and
  // the left click that closed the sheet.
  EXPECT_EQ(reached, 0);  // no click went through to the window behind

  // While the application closes, neither a click behind nor the sheet's own close closes it.
  sheet = open(SettingsPage::general, std::nullopt);
  EXPECT_TRUE(testing::terminates(model_));
  click(behind_, Qt::LeftButton);
  sheet->reject();
  // Leaves time for a close that was merely queued, so the check below can't pass just by being
  // early.
  spin(std::chrono::milliseconds(50));
  EXPECT_TRUE(sheet && sheet->isVisible());
  // The sheet refuses reject by now, so it is deleted directly.
  delete sheet.data();
}

TEST_F(SettingsSheetTest, TheGeneralPageSetsAndResetsTheBodyTextAndTheMarkdownChoice) {
  SettingsSheet* sheet = open(SettingsPage::general, std::nullopt);
  auto* size = sheet->findChild<QSlider*>("bodyTextSizeSlider");
  auto* samples = sheet->findChild<QWidget*>("bodyTextSizePreview");
  ASSERT_NE(samples, nullptr);
  auto* preview = samples->findChild<QLabel*>("bodyTextPreviewEnglish");
  ASSERT_NE(preview, nullptr);
  // 18 is the default size, and Reset is enabled only away from it: 18 disables it, 15 enables it,
  // and Reset goes back to 18.
  EXPECT_EQ(size->value(), 18);
  auto* reset = sheet->findChild<QPushButton*>("bodyTextSizeReset");
  EXPECT_FALSE(reset->isEnabled());
  size->setValue(15);
  EXPECT_TRUE(reset->isEnabled());
  EXPECT_EQ(model_.text_display().body_font_size(), 15);
  EXPECT_EQ(settings_.value("display.bodyFontSize").toInt(), 15);
  EXPECT_EQ(preview->font().pointSize(), 15);
  EXPECT_EQ(sheet->findChild<QLabel*>("bodyTextPoints")->text(),
            resolve_text(text_ref("App", "bodyTextSettings.points", {"15"}),
                         DisplayLanguage::english));
  reset->click();
  EXPECT_EQ(size->value(), 18);
  EXPECT_FALSE(reset->isEnabled());
  EXPECT_EQ(preview->font().pointSize(), 18);
  // The body text is the system's font at the chosen size, whatever the label had before.
  preview->setFont(QFont("Monospace", 9, QFont::Bold));
  // The size has to differ from the current 18: a slider reports only changes, so setting 18 again
  // would leave the label in its 9 point bold font.
  size->setValue(16);
  EXPECT_EQ(preview->font().family(),
            QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
  EXPECT_EQ(preview->font().weight(), QFont::Normal);
  EXPECT_EQ(preview->font().pointSize(), 16);
  auto* markdown = sheet->findChild<QCheckBox*>("analysisMarkdownToggle");
  EXPECT_TRUE(markdown->isChecked());
  markdown->click();
  EXPECT_FALSE(model_.text_display().analysis_markdown_enabled());
  // Compared as a JSON value, so a stored false is required; toBool() would also give false for a
  // value that is no boolean.
  EXPECT_EQ(settings_.value("display.analysisMarkdownEnabled"), QJsonValue(false));
  sheet->reject();
}

TEST_F(SettingsSheetTest, EveryTextOfEveryPageComesFromTheTablesInBothLanguages) {
  for (DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    SettingsSheet* sheet = open(SettingsPage::general, std::nullopt, language);
    spin(std::chrono::milliseconds(100));
    // The picture goes to the folder named by the environment variable, or else to the temporary
    // folder, which is removed with the fixture.
    sheet->grab().save(QDir(qEnvironmentVariable("PELLIX_TEST_OUTPUT", dir_.path()))
                           .filePath(QStringLiteral("settings-%1.png").arg(language_code(language))));
    // The lower bound keeps the check from passing on a sheet that shows hardly any text.
    EXPECT_GT(check_texts(*sheet, language, false), 15);
    auto* list = sheet->findChild<QListWidget*>("settingsPageList");
    for (int row = 0; row < list->count(); ++row) {
      // The row number indexes kSettingsPages, so the list must keep that array's order.
      EXPECT_EQ(list->item(row)->text(), resolve_text(title(kSettingsPages[row]), language));
    }
    sheet->reject();
    // Lets the events left by the close run before the next language opens its sheet over the same
    // window.
    spin(std::chrono::milliseconds(20));
  }
}

}  // namespace
}  // namespace pellix::app
