// The window driven from the keyboard alone, over the real engine: Tab leaves every text editor,
// a control that turns itself off while its press is carried out keeps the focus, or hands it to
// the control the next key belongs to (Record through a Stop and its question, a connection's
// tab, Save Address and Save Key), the focus shows plainly on every kind of control in a light
// and a dark palette, and a link in a label is reached with Tab and opened with Return. With a
// screen reader listening, a key being saved and a move between the menu bar's menus are heard
// as the control the user is on, never as another one the focus passed by.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <QUrl>

#include "views/testing/screen_reader.h"
#include "views/testing/window_test.h"

namespace pellix::app {
namespace {

using testing::spin;
using testing::spin_until;

// Stands in for the desktop's browser: the addresses the application asked it to open.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> opened;

 public slots:
  void open(const QUrl& url) { opened << url; }
};

// The pixels of two pictures of one control that differ plainly (by more than a third of a
// channel's range in some channel): a focus a user can find changes many of them.
int plainly_changed(const QImage& before, const QImage& after) {
  if (before.size() != after.size()) return -1;
  int changed = 0;
  for (int y = 0; y < before.height(); ++y) {
    for (int x = 0; x < before.width(); ++x) {
      const QColor a = before.pixelColor(x, y);
      const QColor b = after.pixelColor(x, y);
      const int difference = std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                                       std::abs(a.blue() - b.blue())});
      changed += difference > 85;
    }
  }
  return changed;
}

QPalette dark_palette() {
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x2a, 0x2a, 0x2e));
  dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
  dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x22));
  dark.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x38));
  dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
  dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x40));
  dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
  dark.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
  dark.setColor(QPalette::HighlightedText, QColor(0x10, 0x10, 0x10));
  return dark;
}

class KeyboardFocusTest : public testing::WindowTest {
 protected:
  // The control of `window` that has the focus while the window is in front (without a
  // window manager, the test's display brings no window back to the front by itself).
  static QString focused_name(QWidget& window) {
    QWidget* focus = window.focusWidget();
    return focus ? focus->objectName() : QStringLiteral("(none)");
  }

  // The settings on their Connections page.
  static QDialog* open_connections(MainWindow& window) {
    find<QPushButton>(window, "workspaceSettingsButton")->click();
    QDialog* sheet = nullptr;
    EXPECT_TRUE(spin_until([&] {
      sheet = window.findChild<QDialog*>("settingsSheet");
      return sheet && sheet->isVisible();
    }));
    if (!sheet) return nullptr;
    auto* pages = sheet->findChild<QListWidget*>("settingsPageList");
    for (int row = 0; row < pages->count(); ++row) {
      if (pages->item(row)->data(Qt::UserRole).toString() == "connections") {
        pages->setCurrentRow(row);
      }
    }
    sheet->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(sheet));
    return sheet;
  }

  // The settings on the Connections page of the provider `id`.
  static QDialog* open_provider(MainWindow& window, const char* id) {
    QDialog* sheet = open_connections(window);
    if (!sheet) return nullptr;
    QPushButton* tab = nullptr;
    EXPECT_TRUE(spin_until([&] {
      tab = sheet->findChild<QPushButton*>(QStringLiteral("connectionTab-%1").arg(id));
      return tab != nullptr;
    }));
    if (!tab) return nullptr;
    tab->click();
    return sheet;
  }
};

TEST_F(KeyboardFocusTest, TabLeavesEveryTextEditor) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  model.workspace().set_section(WorkspaceSection::manual);
  auto* body = find<QPlainTextEdit>(window, "manualBodyEditor");
  ASSERT_TRUE(spin_until([&] { return body->isVisible() && body->isEnabled(); }));
  body->setFocus();
  QTest::keyClicks(body, "Hello");
  QTest::keyClick(body, Qt::Key_Tab);
  EXPECT_FALSE(body->hasFocus());
  EXPECT_EQ(body->toPlainText(), "Hello");
  // Every other editor of the window, shown or not yet, lets Tab go the same way.
  for (auto* editor : window.findChildren<QPlainTextEdit*>()) {
    EXPECT_TRUE(editor->tabChangesFocus()) << editor->objectName().toStdString();
  }
  for (auto* editor : window.findChildren<QTextEdit*>()) {
    // A browser's Tab walks its links, then leaves.
    if (editor->isReadOnly()) continue;
    EXPECT_TRUE(editor->tabChangesFocus()) << editor->objectName().toStdString();
  }
  close_window(window);
}

TEST_F(KeyboardFocusTest, ADraftOpenedAgainTakesWhatIsTypedAtItsEnd) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  model.workspace().set_section(WorkspaceSection::manual);
  auto* body = find<QPlainTextEdit>(window, "manualBodyEditor");
  ASSERT_TRUE(spin_until([&] { return body->isVisible() && body->isEnabled(); }));
  body->setFocus();
  QTest::keyClicks(body, "Hello world");
  ManualInputModel& manual = model.manual();
  ASSERT_TRUE(spin_until([&] {
    return manual.items().size() == 1 && !manual.has_unsaved_changes() && !manual.editor_saving();
  }));
  const std::string first = manual.items()[0].id;
  // Another input takes the editor, then the first comes back.
  find<QPushButton>(window, "manualNewButton")->click();
  ASSERT_TRUE(spin_until([&] { return body->toPlainText().isEmpty(); }));
  ASSERT_EQ(testing::result_within(manual.select(first), "the selection"), true);
  ASSERT_TRUE(spin_until([&] { return body->toPlainText() == "Hello world"; }));
  body->setFocus();
  QTest::keyClicks(body, " again");
  EXPECT_EQ(body->toPlainText(), "Hello world again");
  close_window(window);
}

TEST_F(KeyboardFocusTest, RecordKeepsTheFocusThroughAStopAndItsQuestion) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  auto* record = find<QPushButton>(window, "workspaceCaptureButton");
  ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
  record->setFocus();
  QTest::keyClick(record, Qt::Key_Space);
  ASSERT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
  record_audio(model, *model.recording().recording_id(), 0.5);
  ASSERT_TRUE(spin_until([&] { return record->isEnabled() && record->hasFocus(); }))
      << focused_name(window).toStdString();
  QTest::keyClick(record, Qt::Key_Space);
  ASSERT_TRUE(spin_until([&] { return question(window) != nullptr; }));
  QWidget* answer = QApplication::focusWidget();
  ASSERT_TRUE(answer && answer->window() == question(window));
  QTest::keyClick(answer, Qt::Key_Return);
  ASSERT_TRUE(spin_until([&] { return question(window) == nullptr; }));
  EXPECT_TRUE(spin_until([&] { return window.focusWidget() == record; }))
      << focused_name(window).toStdString();
  close_window(window);
}

TEST_F(KeyboardFocusTest, ATabSaveAddressAndSaveKeyKeepTheFocusWhereTheNextKeyBelongs) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  QDialog* sheet = open_connections(window);
  ASSERT_TRUE(sheet);
  const auto tab = [&](const char* id) {
    return sheet->findChild<QPushButton*>(QStringLiteral("connectionTab-%1").arg(id));
  };
  ASSERT_TRUE(spin_until([&] { return tab("opencode-go") && tab("codex"); }));
  // A tab chosen with Space keeps the focus, though its row is made anew, and the focus passes
  // by no other control on its way (a reader would announce it).
  QStringList passed;
  const auto watch =
      QObject::connect(qApp, &QApplication::focusChanged, [&](QWidget*, QWidget* now) {
        passed << (now ? now->objectName() : QStringLiteral("(none)"));
      });
  for (const char* id : {"codex", "opencode-go"}) {
    const QString name = QStringLiteral("connectionTab-%1").arg(id);
    tab(id)->setFocus();
    spin(std::chrono::milliseconds(50));
    passed.clear();
    QTest::keyClick(tab(id), Qt::Key_Space);
    spin(std::chrono::milliseconds(200));
    EXPECT_EQ(focused_name(*sheet), name);
    for (const QString& control : passed) EXPECT_EQ(control.toStdString(), name.toStdString());
  }
  QObject::disconnect(watch);
  // The new row keeps its place in the Tab order: past its last tab, Tab goes on to the chosen
  // provider's page, not round the window to the page list.
  auto* setup = sheet->findChild<QWidget*>("providerSetup");
  ASSERT_TRUE(setup);
  for (int press = 0; press < 10 && focused_name(*sheet).startsWith("connectionTab-"); ++press) {
    QTest::keyClick(sheet->focusWidget(), Qt::Key_Tab);
  }
  EXPECT_TRUE(setup->isAncestorOf(sheet->focusWidget())) << focused_name(*sheet).toStdString();

  auto* save = sheet->findChild<QPushButton*>("providerServiceSave");
  ASSERT_TRUE(save && spin_until([&] { return save->isVisible(); }));
  save->setFocus();
  QTest::keyClick(save, Qt::Key_Space);
  auto* saved = sheet->findChild<QLabel*>("providerServiceSaved");
  ASSERT_TRUE(spin_until([&] { return saved->isVisible() && save->isEnabled(); }));
  EXPECT_TRUE(spin_until([&] { return sheet->focusWidget() == save; }))
      << focused_name(*sheet).toStdString();

  // The key field empties itself, which turns Save Key off: the next key goes to the field.
  auto* key = sheet->findChild<QLineEdit*>("providerApiKey");
  auto* save_key = sheet->findChild<QPushButton*>("providerSaveKey");
  ASSERT_TRUE(key && save_key);
  key->setFocus();
  QTest::keyClicks(key, "sk-keyboard");
  ASSERT_TRUE(save_key->isEnabled());
  save_key->setFocus();
  QTest::keyClick(save_key, Qt::Key_Space);
  spin(std::chrono::milliseconds(300));
  EXPECT_EQ(focused_name(*sheet), "providerApiKey");
  sheet->reject();
  close_window(window);
}

TEST_F(KeyboardFocusTest, TheFocusShowsPlainlyOnEveryKindOfControlInALightAndADarkPalette) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  ASSERT_TRUE(
      spin_until([&] { return find<QPushButton>(window, "workspaceCaptureButton")->isEnabled(); }));
  // A flat tool button, a settings button, a push button, a segment and a combo box.
  const char* kControls[] = {"workspaceSidebarToggle", "recordingSettingsButton",
                             "workspaceCaptureButton", "workspaceSection_manual",
                             "recordingModePicker"};
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    window.setPalette(dark ? dark_palette() : QApplication::palette());
    for (const char* name : kControls) {
      SCOPED_TRACE(name);
      auto* control = find<QWidget>(window, name);
      ASSERT_TRUE(control && control->isVisible());
      // Reached with Tab from the control before it, and left with Tab: both pictures after a
      // move of the focus by the keyboard, which is when the focus is shown.
      QWidget* before = control->previousInFocusChain();
      while (before != control && !(before->isVisible() && before->isEnabled() &&
                                    (before->focusPolicy() & Qt::TabFocus))) {
        before = before->previousInFocusChain();
      }
      before->setFocus();
      QTest::keyClick(before, Qt::Key_Tab);
      ASSERT_TRUE(spin_until([&] { return control->hasFocus(); }))
          << focused_name(window).toStdString();
      spin(std::chrono::milliseconds(50));
      const QImage with = control->grab().toImage();
      QTest::keyClick(control, Qt::Key_Tab);
      ASSERT_TRUE(spin_until([&] { return !control->hasFocus(); }));
      spin(std::chrono::milliseconds(50));
      const QImage without = control->grab().toImage();
      // A ring around the control's edge: the style's own tint changes fewer than this.
      const QSize size = with.size();
      EXPECT_GE(plainly_changed(without, with), 3 * (size.width() + size.height()))
          << size.width() << "x" << size.height();
    }
  }
  close_window(window);
}

TEST_F(KeyboardFocusTest, ALinkInALabelIsReachedWithTabAndOpenedWithReturn) {
  UrlCatcher browser;
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  QDialog* sheet = open_provider(window, "opencode-go");
  ASSERT_TRUE(sheet);
  auto* link = sheet->findChild<QLabel*>("providerConsoleLink");
  auto* before = sheet->findChild<QPushButton*>("providerServiceSave");
  ASSERT_TRUE(link && before);
  ASSERT_TRUE(spin_until([&] { return link->isVisible() && before->isVisible(); }));
  before->setFocus(Qt::TabFocusReason);
  QTest::keyClick(before, Qt::Key_Tab);
  EXPECT_TRUE(spin_until([&] { return link->hasFocus(); })) << focused_name(*sheet).toStdString();
  QTest::keyClick(link, Qt::Key_Return);
  EXPECT_TRUE(spin_until([&] { return !browser.opened.isEmpty(); }));
  EXPECT_EQ(browser.opened.value(0).host(), QStringLiteral("opencode.ai"));
  // A reader's press on the link opens it too.
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(link);
  ASSERT_TRUE(iface && iface->actionInterface());
  EXPECT_EQ(iface->role(), QAccessible::Link);
  iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_TRUE(spin_until([&] { return browser.opened.size() == 2; }));
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  sheet->reject();
  close_window(window);
}

// Whether a control was turned off at some moment.
class TurnedOff : public QObject {
 public:
  explicit TurnedOff(QWidget* control) { control->installEventFilter(this); }
  bool seen = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::EnabledChange && !static_cast<QWidget*>(watched)->isEnabled()) {
      seen = true;
    }
    return false;
  }
};

// The same keys with a screen reader listening to the application.
class ReaderKeyboardTest : public KeyboardFocusTest {
 protected:
  static void SetUpTestSuite() { testing::start_reader_bus(); }

  void SetUp() override {
    KeyboardFocusTest::SetUp();
    if (HasFatalFailure()) return;
    if (!testing::reader_listens()) {
      GTEST_SKIP() << "the application did not join the accessibility bus: it was made before "
                      "the bus came up (run the test alone, as ctest does)";
    }
  }
};

TEST_F(ReaderKeyboardTest, AKeyBeingSavedKeepsTheFocusOnTheKeyField) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  QDialog* sheet = open_provider(window, "opencode-go");
  ASSERT_TRUE(sheet);
  auto* key = sheet->findChild<QLineEdit*>("providerApiKey");
  auto* save_key = sheet->findChild<QPushButton*>("providerSaveKey");
  auto* address = sheet->findChild<QLineEdit*>("providerServiceAddress");
  ASSERT_TRUE(key && save_key && address);
  ASSERT_TRUE(spin_until([&] { return key->isVisible() && key->isEnabled(); }));
  const QString typed_address = address->text();
  key->setFocus();
  QTest::keyClicks(key, "sk-keyboard");
  save_key->setFocus();
  spin(std::chrono::milliseconds(50));

  testing::ReaderEar ear;
  QStringList passed;
  const auto watch =
      QObject::connect(qApp, &QApplication::focusChanged, [&](QWidget*, QWidget* now) {
        passed << (now ? now->objectName() : QStringLiteral("(none)"));
      });
  const TurnedOff off(key);
  QTest::keyClick(save_key, Qt::Key_Space);
  // The field is off while the key is saved and on again after.
  ASSERT_TRUE(spin_until(
      [&] { return off.seen && key->isEnabled() && model.analysis().provider_busy().empty(); }));
  spin(std::chrono::milliseconds(300));
  QObject::disconnect(watch);
  EXPECT_EQ(focused_name(*sheet), "providerApiKey");
  for (const QString& control : passed) EXPECT_EQ(control.toStdString(), "providerApiKey");
  for (const QString& said : testing::ReaderEar::heard()) {
    EXPECT_TRUE(said.startsWith("providerApiKey")) << said.toStdString();
  }
  // The next key typed is a new key, not a change of the address.
  QTest::keyClicks(QApplication::focusWidget(), "sk");
  EXPECT_EQ(key->text(), "sk");
  EXPECT_EQ(address->text(), typed_address);
  sheet->reject();
  close_window(window);
}

struct MenuOpening {
  const char* name;
  // Opens the menu bar's first menu.
  void (*open)(QMainWindow& window);
};
const MenuOpening kMenuOpenings[] = {
    {"with the mouse",
     [](QMainWindow& window) {
       QMenuBar* bar = window.menuBar();
       QTest::mouseClick(bar, Qt::LeftButton, {},
                         bar->actionGeometry(bar->actions().first()).center());
     }},
    {"from Alt",
     [](QMainWindow& window) {
       QTest::keyClick(&window, Qt::Key_Alt);
       QTest::keyClick(window.menuBar(), Qt::Key_Down);
     }},
};

class ReaderMenuTest : public ReaderKeyboardTest,
                       public ::testing::WithParamInterface<DisplayLanguage> {};

TEST_P(ReaderMenuTest, LeftAndRightAreHeardAsTheMenuTheyOpenAndItsItem) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, GetParam());
  show_started(window, model);
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  auto* record = find<QPushButton>(window, "workspaceCaptureButton");
  ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
  QMenuBar* bar = window.menuBar();
  ASSERT_GE(bar->actions().size(), 2);
  QMenu* first = bar->actions()[0]->menu();
  QMenu* second = bar->actions()[1]->menu();
  ASSERT_TRUE(first && second);
  // What a reader may say as `menu` opens: the menu bar's item for it, or an item of the menu;
  // it must say at least the menu's first item.
  const auto heard_only = [&](QMenu* menu) {
    const QString bar_item = QStringLiteral("QMenuBar / ") + menu->title();
    const QString item = menu->objectName() + QStringLiteral(" / ") + menu->actions()[0]->text();
    const QStringList heard = testing::ReaderEar::heard();
    for (const QString& said : heard) {
      EXPECT_TRUE(said == bar_item || said.startsWith(menu->objectName() + QStringLiteral(" / ")))
          << said.toStdString();
    }
    EXPECT_TRUE(heard.contains(item)) << heard.join(", ").toStdString();
  };
  for (const MenuOpening& opening : kMenuOpenings) {
    SCOPED_TRACE(opening.name);
    record->setFocus();
    spin(std::chrono::milliseconds(50));
    opening.open(window);
    ASSERT_TRUE(spin_until([&] { return QApplication::activePopupWidget() == first; }));
    spin(std::chrono::milliseconds(100));
    {
      const testing::ReaderEar ear;
      QTest::keyClick(first, Qt::Key_Right);
      ASSERT_TRUE(spin_until([&] { return QApplication::activePopupWidget() == second; }));
      spin(std::chrono::milliseconds(100));
      heard_only(second);
    }
    {
      const testing::ReaderEar ear;
      QTest::keyClick(second, Qt::Key_Left);
      ASSERT_TRUE(spin_until([&] { return QApplication::activePopupWidget() == first; }));
      spin(std::chrono::milliseconds(100));
      heard_only(first);
    }
    // Escape leaves the menu, and from Alt the bar too; the focus is back on Record.
    for (int press = 0;
         press < 2 && (QApplication::activePopupWidget() || QApplication::focusWidget() != record);
         ++press) {
      QTest::keyClick(QApplication::activePopupWidget() ? QApplication::activePopupWidget()
                                                        : QApplication::focusWidget(),
                      Qt::Key_Escape);
      spin(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), record);
  }
  close_window(window);
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, ReaderMenuTest,
                         ::testing::Values(DisplayLanguage::english, DisplayLanguage::japanese),
                         [](const auto& info) {
                           return info.param == DisplayLanguage::english ? "english" : "japanese";
                         });

}  // namespace
}  // namespace pellix::app

#include "keyboard_focus_test.moc"
