// The window's frame: its texts from the tables in both languages, the menus and their commands,
// the update command and dialogs, the toolbar's section picker and capture settings popovers,
// and the window as it was left, back after a restart.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/localization.h"
#include "models/app_model.h"
#include "views/capture_settings_button.h"
#include "views/main_window.h"
#include "views/sheet_presenter.h"
#include "views/testing/window_application.h"
#include "views/testing/window_test.h"
#include "views/text.h"
#include "views/update_dialogs.h"

namespace pellix::app {
namespace {

using testing::application;
using testing::check_texts;
using testing::spin;
using testing::spin_until;
using testing::WindowTest;

// Every text a widget shows comes from the tables (or is the user's own data), in both
// languages, whether the section is empty or lists a recording.
TEST_F(WindowTest, EveryVisibleTextComesFromTheTablesInBothLanguages) {
  AppModel model(settings(), dependencies());
  for (DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    MainWindow window(model, language);
    window.show();
    if (!model.is_ready()) model.start();
    ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
    spin(std::chrono::milliseconds(200));
    screenshot(window, QStringLiteral("texts-%1").arg(language_code(language)));
    EXPECT_GT(check_texts(window, language, true), 10);
    // Qt's own texts follow the window's language too: a question's standard button, a text
    // field's context menu.
    ASSERT_TRUE(install_toolkit_translations(language));
    QMessageBox box(QMessageBox::Question, {}, {}, QMessageBox::Cancel);
    QLineEdit field;
    std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    const bool japanese = language == DisplayLanguage::japanese;
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text() == QStringLiteral("Cancel"), !japanese);
    EXPECT_EQ(menu->actions().front()->text().contains(QStringLiteral("Undo")), !japanese);
    // A missing microphone shows the table's placeholder, never a key.
    auto* microphone = find<QComboBox>(window, "microphonePicker");
    for (int i = 0; i < microphone->count(); ++i) {
      EXPECT_FALSE(microphone->itemText(i).startsWith("captureControls."));
    }
  }
  install_toolkit_translations(DisplayLanguage::english);
  EXPECT_TRUE(testing::terminates(model));
}

class CheckingFramework : public UpdaterFramework {
 public:
  explicit CheckingFramework(int* checks) : checks_(checks) {}
  bool start() override { return true; }
  void check_for_updates() override { ++*checks_; }

 private:
  int* checks_;
};

// Without a feed in the settings the command is disabled and says why; with one it asks the
// updater for a check.
TEST(UpdateCommand, IsDisabledAndSaysWhyUntilUpdatingIsAvailable) {
  application();
  QMainWindow window;
  int checks = 0;
  UpdateController updates(
      [&](UpdateController&) { return std::make_unique<CheckingFramework>(&checks); });
  add_update_command(window, updates, DisplayLanguage::japanese);
  auto* check = window.findChild<QAction*>("checkForUpdates");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->text(), resolve_text(text_ref("Account", "account.checkUpdates"),
                                        DisplayLanguage::japanese));
  updates.start([] { return UpdateActivity{}; }, bridge::AppEnvironment::dev, UpdaterInfo{});
  EXPECT_FALSE(check->isEnabled());
  EXPECT_EQ(check->toolTip(), resolve_text(text_ref("Account", "updater.unavailable"),
                                           DisplayLanguage::japanese));
  updates.start([] { return UpdateActivity{}; }, bridge::AppEnvironment::dev,
                {QString("https://updates.example.com/feed.json"),
                 QString::fromLatin1(QByteArray(32, '\1').toBase64())});
  EXPECT_TRUE(check->isEnabled());
  EXPECT_TRUE(check->statusTip().isEmpty());
  check->trigger();
  EXPECT_EQ(checks, 1);
}

// The updater's questions are answered once, by the button pressed; a failure shows its details.
TEST(UpdateDialogs, InstallAnswersYesLaterAnswersNoAndAFailureShowsItsDetails) {
  application();
  QMainWindow window;
  window.show();
  UpdateDialogs dialogs(window, DisplayLanguage::english);
  const auto shown = [&](const char* name) -> QMessageBox* {
    for (auto* box : window.findChildren<QMessageBox*>(name)) {
      if (box->isVisible()) return box;
    }
    return nullptr;
  };
  for (const char* button : {"installUpdate", "installUpdateLater"}) {
    std::vector<bool> answers;
    dialogs.ask_to_install("1.2.0", [&](bool install) { answers.push_back(install); });
    ASSERT_TRUE(spin_until([&] { return shown("updateAvailable") != nullptr; }));
    EXPECT_TRUE(shown("updateAvailable")->text().contains("1.2.0"));
    shown("updateAvailable")->findChild<QPushButton*>(button)->click();
    ASSERT_TRUE(spin_until([&] { return !answers.empty(); }));
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(answers, std::vector<bool>{std::string_view(button) == "installUpdate"});
  }
  dialogs.show_failure(
      PresentationIssue::with_code(text_ref("Account", "updater.failed"), QString("bad signature")));
  ASSERT_TRUE(spin_until([&] { return shown("updateFailed") != nullptr; }));
  EXPECT_EQ(shown("updateFailed")->text(),
            resolve_text(text_ref("Account", "updater.failed"), DisplayLanguage::english));
  EXPECT_EQ(shown("updateFailed")->detailedText(), "bad signature");
  shown("updateFailed")->close();
}

// The menus act through the command scopes: the settings item opens the settings sheet, whose
// closing lets the library ask again; the submit item waits for a focused component's scope.
TEST_F(WindowTest, TheMenusOpenTheSettingsSheetAndSubmitOnlyWithAFocusedEditor) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::japanese);
  window.show();
  model.start();
  ASSERT_TRUE(spin_until([&] { return model.is_ready(); }));
  // The start-up's recovery refresh ends before the library's items are set here.
  spin(std::chrono::milliseconds(300));
  auto* open_settings = window.findChild<QAction*>("openSettingsCommand");
  auto* submit = window.findChild<QAction*>("submitInputCommand");
  ASSERT_TRUE(open_settings && submit);
  for (QAction* action : window.menuBar()->findChildren<QAction*>()) {
    const QString reference = action->property(kTextProperty).toString();
    if (reference.isEmpty()) continue;
    const auto parts = reference.split('/');
    EXPECT_TRUE(has_text(parts[0], parts[1], DisplayLanguage::japanese)) << reference.toStdString();
    EXPECT_EQ(action->text(), resolve_text(text_ref(parts[0], parts[1]), DisplayLanguage::japanese));
  }
  EXPECT_EQ(open_settings->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  EXPECT_FALSE(submit->isEnabled());
  // Quit is Ctrl+Q; About names the application and its version and says what it does.
  auto* quit = window.findChild<QAction*>("quitCommand");
  auto* about = window.findChild<QAction*>("aboutCommand");
  ASSERT_TRUE(quit && about);
  EXPECT_EQ(quit->shortcut(), QKeySequence(QKeySequence::Quit));
  EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  const QString version = QApplication::applicationVersion();
  QApplication::setApplicationVersion("9.8.7");
  about->trigger();
  QMessageBox* shown = nullptr;
  ASSERT_TRUE(spin_until([&] {
    for (auto* box : window.findChildren<QMessageBox*>("aboutPellix")) {
      if (box->isVisible()) shown = box;
    }
    return shown != nullptr;
  }));
  QApplication::setApplicationVersion(version);
  EXPECT_TRUE(shown->text().contains(QApplication::applicationDisplayName()));
  EXPECT_TRUE(shown->text().contains("9.8.7"));
  EXPECT_EQ(shown->informativeText(),
            resolve_text(text_ref("App", "about.description"), DisplayLanguage::japanese));
  shown->close();

  // A pending question keeps the settings closed.
  bridge::CaptureItem pending;
  pending.id = "pending";
  pending.retention = bridge::RetentionState::awaiting_decision;
  pending.media_retention = bridge::MediaRetentionState::awaiting_decision;
  model.library().apply_items({pending});
  EXPECT_FALSE(open_settings->isEnabled());
  EXPECT_FALSE(find<QPushButton>(window, "workspaceSettingsButton")->isEnabled());
  model.library().clear_decision();
  EXPECT_TRUE(open_settings->isEnabled());

  open_settings->trigger();
  ASSERT_TRUE(spin_until([&] { return window.sheets().current() != nullptr; }));
  EXPECT_EQ(model.workspace().modal(),
            WorkspaceModal::settings(SettingsPage::general, std::nullopt));
  // A capture finishing while the sheet is up is not asked about yet.
  bridge::CaptureItem finished = pending;
  finished.id = "finished";
  model.library().apply_items({pending, finished});
  EXPECT_FALSE(model.library().decision());  // paused while the sheet is up
  screenshot(window, "settings-sheet");
  find<QPushButton>(*window.sheets().current(), "settingsCloseButton")->click();
  ASSERT_TRUE(spin_until([&] { return !model.workspace().modal(); }));
  ASSERT_TRUE(model.library().decision());  // the question comes with the sheet gone
  EXPECT_EQ(model.library().decision()->id, "finished");
  model.library().clear_decision();
  model.library().apply_items({});

  int submitted = 0;
  window.set_component_commands([&]() -> std::optional<AppCommandScope> {
    return AppCommandScope({AppCommandHandler{AppCommandID::submit_manual_input,
                                              [](const AppCommandRequest&) { return true; },
                                              [&](AppCommandRequest) -> QCoro::Task<> {
                                                ++submitted;
                                                co_return;
                                              }}},
                           [] { return true; });
  });
  window.menus().update_enabled();
  EXPECT_TRUE(submit->isEnabled());
  submit->trigger();
  EXPECT_TRUE(spin_until([&] { return submitted == 1; }));
  EXPECT_TRUE(testing::terminates(model));
}

// The window as the user left it comes back with the next start of window and engine: the size,
// the column widths, the section, the sidebar and the selection the user made (not the newest
// recording, which a start chooses by itself).
TEST_F(WindowTest, TheWindowComesBackAsItWasLeftAfterARestart) {
  std::string older;
  {
    AppModel model(settings(), dependencies());
    MainWindow window(model, DisplayLanguage::english);
    show_started(window, model);
    // Nothing saved yet: the window's own first size.
    EXPECT_EQ(window.size(), QSize(1020, 740));
    older = record_and_keep(window, model);
    const std::string newer = record_and_keep(window, model);
    ASSERT_TRUE(spin_until([&] { return model.workspace().selected_recording_id() == newer; }));
    model.workspace().set_selected_recording_id(older);
    window.resize(1100, 700);
    find<QSplitter>(window, "workspaceSplitter")->setSizes({300, 800});
    QTest::mouseClick(find<QToolButton>(window, "workspaceSection_screen"), Qt::LeftButton);
    QTest::mouseClick(find<QToolButton>(window, "workspaceSidebarToggle"), Qt::LeftButton);
    EXPECT_FALSE(find<QWidget>(window, "workspaceSidebarColumn")->isVisible());
    close_window(window);
  }
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  spin_until([&] { return !model.recovering(); });
  EXPECT_EQ(window.size(), QSize(1100, 700));
  EXPECT_EQ(model.workspace().section(), WorkspaceSection::screen);
  EXPECT_TRUE(find<QToolButton>(window, "workspaceSection_screen")->isChecked());
  EXPECT_TRUE(find<QPushButton>(window, "workspaceVideoButton")->isVisible());
  EXPECT_FALSE(find<QWidget>(window, "workspaceSidebarColumn")->isVisible());
  EXPECT_EQ(model.workspace().selected_recording_id(), older);
  // The sidebar shown again has the width it was left with.
  QTest::mouseClick(find<QToolButton>(window, "workspaceSidebarToggle"), Qt::LeftButton);
  EXPECT_TRUE(find<QWidget>(window, "workspaceSidebarColumn")->isVisible());
  auto* splitter = find<QSplitter>(window, "workspaceSplitter");
  EXPECT_TRUE(spin_until([&] { return splitter->sizes().value(0) == 300; }))
      << splitter->sizes().value(0);
  screenshot(window, "restored");
  close_window(window);
}

// The toolbar's section picker: a click, the arrow keys among its segments and Ctrl+1..3 from
// anywhere choose the section; the page and the toolbar's capture controls follow.
TEST_F(WindowTest, TheSectionPickerSwitchesSectionsByMouseAndKeyboard) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  auto* manual = find<QToolButton>(window, "workspaceSection_manual");
  auto* recording = find<QToolButton>(window, "workspaceSection_recording");
  auto* screen = find<QToolButton>(window, "workspaceSection_screen");
  auto* pages = find<QStackedWidget>(window, "sectionPages");
  enum class Input : unsigned char { click, left, right, shortcut };
  struct Case {
    QToolButton* target;  // clicked, given the focus before a key, or whose number is pressed
    Input input;
    int key;
    WorkspaceSection expected;
    int page;
  };
  const Case kCases[] = {
      {screen, Input::click, 0, WorkspaceSection::screen, 1},
      {screen, Input::left, Qt::Key_Left, WorkspaceSection::recording, 0},
      {recording, Input::left, Qt::Key_Left, WorkspaceSection::manual, 2},
      {manual, Input::right, Qt::Key_Right, WorkspaceSection::recording, 0},
      {nullptr, Input::shortcut, Qt::Key_3, WorkspaceSection::screen, 1},
      {nullptr, Input::shortcut, Qt::Key_1, WorkspaceSection::manual, 2},
      {recording, Input::click, 0, WorkspaceSection::recording, 0},
  };
  for (const Case& c : kCases) {
    switch (c.input) {
      case Input::click:
        QTest::mouseClick(c.target, Qt::LeftButton);
        break;
      case Input::left:
      case Input::right:
        c.target->setFocus();
        QTest::keyClick(c.target, static_cast<Qt::Key>(c.key));
        break;
      case Input::shortcut:
        QTest::keyClick(&window, static_cast<Qt::Key>(c.key), Qt::ControlModifier);
        break;
    }
    EXPECT_TRUE(spin_until([&] { return model.workspace().section() == c.expected; }))
        << raw_value(c.expected);
    EXPECT_EQ(pages->currentIndex(), c.page) << raw_value(c.expected);
    // The toolbar shows and hides its controls at its next layout pass.
    EXPECT_TRUE(spin_until([&] {
      return find<QPushButton>(window, "workspaceCaptureButton")->isVisible() ==
                 (c.expected == WorkspaceSection::recording) &&
             find<QPushButton>(window, "workspaceVideoButton")->isVisible() ==
                 (c.expected == WorkspaceSection::screen);
    })) << raw_value(c.expected);
  }
  // At 1280x720 every control of each section's toolbar is on the toolbar, none in its overflow.
  window.resize(1280, 720);
  auto* toolbar = find<QToolBar>(window, "mainToolbar");
  for (QToolButton* segment : {manual, recording, screen}) {
    QTest::mouseClick(segment, Qt::LeftButton);
    spin(std::chrono::milliseconds(100));
    // Qt moves what does not fit behind its extension button.
    auto* overflow = toolbar->findChild<QWidget*>("qt_toolbar_ext_button");
    EXPECT_TRUE(!overflow || !overflow->isVisible()) << segment->objectName().toStdString();
    for (QWidget* control : toolbar->findChildren<QWidget*>()) {
      if (!control->isVisibleTo(toolbar) || control->parentWidget() != toolbar) continue;
      EXPECT_TRUE(toolbar->rect().contains(control->geometry()))
          << control->objectName().toStdString();
    }
    screenshot(window, QStringLiteral("toolbar-%1").arg(segment->objectName()));
  }
  // The segments show only their symbol; their titles are the help texts.
  for (QToolButton* segment : {manual, recording, screen}) {
    EXPECT_TRUE(segment->text().isEmpty() || segment->toolButtonStyle() == Qt::ToolButtonIconOnly);
    EXPECT_FALSE(segment->toolTip().isEmpty());
    EXPECT_FALSE(segment->icon().isNull());
  }
  EXPECT_EQ(recording->toolTip(), "Audio");
}

// Each kind's capture settings popover, in Japanese, shows only texts of the Japanese tables,
// opens the settings on the capture page focused on its kind, and goes away; leaving the
// section closes an open popover.
TEST_F(WindowTest, TheCaptureSettingsPopoverOpensTheSettingsAtItsKindsPage) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::japanese);
  show_started(window, model);
  spin_until([&] { return !model.recovering(); });
  struct Case {
    const char* section;
    CaptureSettingsKind kind;
    const char* button;
  };
  const Case kCases[] = {
      {"workspaceSection_recording", CaptureSettingsKind::recording, "recordingSettingsButton"},
      {"workspaceSection_screen", CaptureSettingsKind::screenshot, "screenshotSettingsButton"},
      {"workspaceSection_screen", CaptureSettingsKind::video, "videoSettingsButton"},
  };
  for (const Case& c : kCases) {
    QTest::mouseClick(find<QToolButton>(window, c.section), Qt::LeftButton);
    auto* button = find<CaptureSettingsButton>(window, c.button);
    ASSERT_TRUE(spin_until([&] { return button->isVisible(); })) << c.button;
    button->click();
    ASSERT_TRUE(spin_until([&] { return button->popover() && button->popover()->isVisible(); }));
    screenshot(window, QStringLiteral("popover-%1").arg(c.button));
    EXPECT_GT(check_texts(*button->popover(), DisplayLanguage::japanese, true), 3);
    find<QPushButton>(*button->popover(), "captureDetailsButton")->click();
    ASSERT_TRUE(spin_until([&] { return window.sheets().current() != nullptr; })) << c.button;
    EXPECT_EQ(model.workspace().modal(), WorkspaceModal::settings(SettingsPage::capture, c.kind));
    EXPECT_FALSE(model.workspace().capture_settings());
    find<QPushButton>(*window.sheets().current(), "settingsCloseButton")->click();
    ASSERT_TRUE(spin_until([&] { return !model.workspace().modal(); }));
  }
  find<CaptureSettingsButton>(window, "videoSettingsButton")->click();
  ASSERT_TRUE(model.workspace().capture_settings());
  QTest::mouseClick(find<QToolButton>(window, "workspaceSection_manual"), Qt::LeftButton);
  EXPECT_FALSE(model.workspace().capture_settings());
  EXPECT_TRUE(testing::terminates(model));
}

}  // namespace
}  // namespace pellix::app
