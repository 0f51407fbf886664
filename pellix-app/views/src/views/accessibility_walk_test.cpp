// The window as a screen reader reads it, over the real engine, in both languages: the
// accessibility tree from the application object down, as the desktop's accessibility bus
// exports it, in every section, every settings page, each popover and the keep question. Every
// control or focusable object shown has a name (a combo box through its label, since a combo box
// is named by its value on this platform), an exclusive choice is no check box, each popover is
// a window of the application with its name, and it holds the focus the bus asks for.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "views/testing/window_test.h"
#include "views/text.h"

namespace pellix::app {
namespace {

using testing::spin;
using testing::spin_until;

QString describe(QAccessibleInterface* iface) {
  QObject* object = iface->object();
  return QStringLiteral("%1 \"%2\" (role %3)")
      .arg(object ? QLatin1String(object->metaObject()->className()) : QLatin1String("?"),
           object ? object->objectName() : QString())
      .arg(static_cast<int>(iface->role()));
}

bool labelled_by_label(QAccessibleInterface* iface) {
  for (const auto& [label, relation] : iface->relations(QAccessible::Label)) {
    if (label && qobject_cast<QLabel*>(label->object()) &&
        !label->text(QAccessible::Name).trimmed().isEmpty()) {
      return true;
    }
  }
  return false;
}

// Roles a user acts on; each needs a name of its own.
bool is_control(QAccessible::Role role) {
  switch (role) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::Slider:
    case QAccessible::SpinBox:
    case QAccessible::List:
    case QAccessible::Tree:
    case QAccessible::Table:
    case QAccessible::PageTab:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::Link:
    case QAccessible::ProgressBar:
    case QAccessible::Indicator:
      return true;
    default:
      return false;
  }
}

// Items of a list or table carry the user's data as their names; the view itself is checked.
bool is_item(QAccessible::Role role) {
  switch (role) {
    case QAccessible::ListItem:
    case QAccessible::Cell:
    case QAccessible::TreeItem:
    case QAccessible::Row:
    case QAccessible::ColumnHeader:
    case QAccessible::RowHeader:
    case QAccessible::ScrollBar:
      return true;
    default:
      return false;
  }
}

// A control's name as a reader says it: its own, or else its label's.
QString spoken_name(QAccessibleInterface* iface) {
  QString name = iface->text(QAccessible::Name).trimmed();
  for (const auto& [label, relation] : iface->relations(QAccessible::Label)) {
    if (!name.isEmpty()) break;
    if (label) name = label->text(QAccessible::Name).trimmed();
  }
  return name;
}

// What the walk met: its faults, and each control as a reader tells it from the others: its
// window, the named groups around it, its role and its name.
struct WalkReport {
  QStringList faults;
  QStringList readings;
  int checked = 0;
};

void walk(QAccessibleInterface* iface, WalkReport& report, const QString& context = {},
          int depth = 0) {
  if (!iface || !iface->isValid() || depth > 64) return;
  const QAccessible::State state = iface->state();
  if (state.invisible) return;
  const QAccessible::Role role = iface->role();
  if (is_item(role)) return;
  QStringList& faults = report.faults;
  ++report.checked;
  const bool named = !iface->text(QAccessible::Name).trimmed().isEmpty();
  QString inner = context;
  if (role == QAccessible::Window || role == QAccessible::Dialog || role == QAccessible::Grouping) {
    inner += QStringLiteral(" › ") + iface->text(QAccessible::Name).trimmed();
  }
  // Meters only show; two of one source show the same level.
  if (is_control(role) && role != QAccessible::ProgressBar && role != QAccessible::Indicator) {
    report.readings
        << inner +
               QStringLiteral(" › %1 \"%2\"").arg(static_cast<int>(role)).arg(spoken_name(iface));
  }
  if (role == QAccessible::ComboBox) {
    if (!labelled_by_label(iface)) faults << describe(iface) + ": a combo box with no label";
  } else if ((is_control(role) || state.focusable) && !named && !labelled_by_label(iface)) {
    faults << describe(iface) + ": no name";
  }
  if (auto* label = qobject_cast<QLabel*>(iface->object());
      label && (label->textInteractionFlags() & Qt::LinksAccessibleByKeyboard) &&
      role != QAccessible::Link) {
    faults << describe(iface) + ": a link reads as a text";
  }
  if (auto* button = qobject_cast<QAbstractButton*>(iface->object());
      button && button->isCheckable() && role == QAccessible::CheckBox) {
    static const QStringList kDisclosures = {"analysisConditionsToggle", "issueDetailsToggle",
                                             "inferenceAdvanced", "manualResultHeader"};
    if (kDisclosures.contains(button->objectName())) {
      faults << describe(iface) + ": a disclosure reads as a check box";
    }
    const bool exclusive =
        button->autoExclusive() || (button->group() && button->group()->exclusive());
    auto* tool = qobject_cast<QToolButton*>(button);
    if (exclusive) faults << describe(iface) + ": an exclusive choice reads as a check box";
    if (tool && tool->arrowType() != Qt::NoArrow && !kDisclosures.contains(button->objectName())) {
      faults << describe(iface) + ": a disclosure reads as a check box";
    }
  }
  for (int i = 0; i < iface->childCount(); ++i) walk(iface->child(i), report, inner, depth + 1);
}

// Every fault met, with the first place it was met in.
using Faults = std::map<QString, QString>;

// The faults of what the application shows now, read from the application object down.
void tree_faults(const QString& where, Faults& faults) {
  WalkReport report;
  walk(QAccessible::queryAccessibleInterface(qApp), report);
  EXPECT_GT(report.checked, 5) << where.toStdString();
  // Two controls of one window read alike, where neither a name nor a group tells them apart.
  report.readings.sort();
  for (qsizetype i = 1; i < report.readings.size(); ++i) {
    if (report.readings[i] == report.readings[i - 1]) {
      report.faults << report.readings[i] + QStringLiteral(": read alike by two controls");
    }
  }
  for (const QString& fault : report.faults) faults.try_emplace(fault, where);
}

QString report(const Faults& faults) {
  QStringList lines;
  for (const auto& [fault, where] : faults) lines << where + QStringLiteral(": ") + fault;
  return lines.join(QLatin1Char('\n'));
}

QAccessibleInterface* interface_of(QWidget& root, const char* name) {
  auto* widget = root.findChild<QWidget*>(name);
  EXPECT_TRUE(widget) << name;
  return widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
}

// The application's children as the bus lists them: the window behind each interface.
std::vector<QObject*> application_children() {
  std::vector<QObject*> children;
  QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
  for (int i = 0; i < application->childCount(); ++i) {
    if (QAccessibleInterface* child = application->child(i)) children.push_back(child->object());
  }
  return children;
}

struct AccessibilityCase {
  const char* name;
  DisplayLanguage language;
};
const AccessibilityCase kAccessibilityCases[] = {{"english", DisplayLanguage::english},
                               {"japanese", DisplayLanguage::japanese}};

class AccessibilityWalkTest : public testing::WindowTest,
                              public ::testing::WithParamInterface<AccessibilityCase> {
 protected:
  // Opens a popover with `open`, finds it among the application's accessible windows with its
  // name, hears focus move inside it, and closes it with Escape.
  void check_popover(const QString& what, const std::function<void()>& open, Faults& faults) {
    open();
    QWidget* popup = nullptr;
    ASSERT_TRUE(spin_until([&] {
      popup = QApplication::activePopupWidget();
      return popup && popup->isVisible();
    })) << what.toStdString();
    spin(std::chrono::milliseconds(150));
    const auto children = application_children();
    EXPECT_NE(std::find(children.begin(), children.end(), popup), children.end())
        << what.toStdString() << ": the popover is no window of the application";
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(popup);
    ASSERT_TRUE(iface);
    EXPECT_FALSE(iface->text(QAccessible::Name).trimmed().isEmpty())
        << what.toStdString() << ": the popover has no name";
    // A menu belongs to the menu bar's item that opened it.
    if (!qobject_cast<QMenu*>(popup)) {
      EXPECT_EQ(iface->parent(), QAccessible::queryAccessibleInterface(qApp)) << what.toStdString();
    }
    tree_faults(what, faults);
    const bool menu = qobject_cast<QMenu*>(popup) != nullptr;
    // A popover takes the focus as it opens, so that a reader says where the keys now go.
    if (!menu) {
      QWidget* focus = QApplication::focusWidget();
      EXPECT_TRUE(focus && popup->isAncestorOf(focus))
          << what.toStdString() << ": nothing in the popover has the focus as it opens";
    }
    // A move of the focus inside is heard. The keys go where the application sends them while
    // a popup is open: to the popup's focus widget, or to the popup itself.
    const auto keys = [popup] { return popup->focusWidget() ? popup->focusWidget() : popup; };
    QTest::keyClick(keys(), menu ? Qt::Key_Down : Qt::Key_Tab);
    spin(std::chrono::milliseconds(50));
    // Where the bus asks for the focus: the application's focused child is the popover, and
    // the popover's is a focused control inside it.
    QAccessibleInterface* focused_window =
        QAccessible::queryAccessibleInterface(qApp)->focusChild();
    EXPECT_TRUE(focused_window && focused_window->object() == popup)
        << what.toStdString() << ": the focused window is not the popover";
    QAccessibleInterface* focused = iface->focusChild();
    // A menu holds the keyboard itself; its focus is its active item.
    if (menu && focused == iface) focused = nullptr;
    for (int i = 0; menu && !focused && i < iface->childCount(); ++i) {
      if (iface->child(i)->state().focused) focused = iface->child(i);
    }
    EXPECT_TRUE(focused && focused != iface && focused->state().focused)
        << what.toStdString() << ": no focused control inside the popover";
    QTest::keyClick(keys(), Qt::Key_Escape);
    EXPECT_TRUE(spin_until([&] { return QApplication::activePopupWidget() == nullptr; }))
        << what.toStdString();
  }
};

TEST_P(AccessibilityWalkTest, EveryControlOfEverySectionPageAndPopoverHasANameAndItsRole) {
  const DisplayLanguage language = GetParam().language;
  AppModel model(settings(), dependencies());
  MainWindow window(model, language);
  show_started(window, model);
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  Faults faults;

  // The toolbar is read by its title, which is the window's language too (a Japanese title
  // holds Japanese script).
  if (QAccessibleInterface* toolbar = interface_of(window, "mainToolbar")) {
    const QString title = toolbar->text(QAccessible::Name).trimmed();
    EXPECT_FALSE(title.isEmpty()) << "the toolbar has no name";
    if (language == DisplayLanguage::japanese) {
      EXPECT_TRUE(
          std::any_of(title.begin(), title.end(), [](QChar c) { return c.unicode() > 0x7f; }))
          << "the Japanese toolbar is read as " << title.toStdString();
    }
  }

  // A recording, with its level meters, then its question; the kept recording fills the
  // library list and the recording's page.
  auto* record = find<QPushButton>(window, "workspaceCaptureButton");
  ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
  record->click();
  ASSERT_TRUE(spin_until([&] { return model.recording().recording_id().has_value(); }));
  const std::string id = *model.recording().recording_id();
  record_audio(model, id, 0.5);
  tree_faults(QStringLiteral("recording"), faults);
  ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
  record->click();
  ASSERT_TRUE(spin_until([&] { return question(window) != nullptr; }));
  spin(std::chrono::milliseconds(150));
  tree_faults(QStringLiteral("keep question"), faults);
  question(window)->findChild<QPushButton*>("captureRetentionSave")->click();
  ASSERT_TRUE(spin_until([&] { return question(window) == nullptr; }));
  ASSERT_TRUE(
      spin_until([&] { return media_of(model, id) == bridge::MediaRetentionState::saved; }));

  for (WorkspaceSection section :
       {WorkspaceSection::recording, WorkspaceSection::screen, WorkspaceSection::manual}) {
    model.workspace().set_section(section);
    spin(std::chrono::milliseconds(300));
    tree_faults(QStringLiteral("section ") + QLatin1String(raw_value(section)), faults);
  }
  model.workspace().set_section(WorkspaceSection::recording);
  if (auto* tabs = window.findChild<QTabBar*>("recordingDetailTabs")) {
    for (int tab = 0; tab < tabs->count(); ++tab) {
      tabs->setCurrentIndex(tab);
      spin(std::chrono::milliseconds(300));
      tree_faults(QStringLiteral("recording tab ") + tabs->tabText(tab), faults);
    }
  }

  // The manual input's style is offered while a model translates it.
  model.workspace().set_section(WorkspaceSection::manual);
  ManualComposerSettings composer = model.manual().settings();
  composer.operation = ManualOperation::translation;
  composer.translation_inference = {"opencode-go", std::string("glm-5.1"), std::nullopt,
                                    bridge::InferenceSpeed::standard};
  model.manual().set_settings(std::move(composer));
  auto* style = find<QToolButton>(window, "manualStyleButton");
  ASSERT_TRUE(spin_until([&] { return style->isVisible(); }));
  // The style button says what it is, and which style is chosen.
  QAccessibleInterface* style_iface = QAccessible::queryAccessibleInterface(style);
  EXPECT_EQ(style_iface->text(QAccessible::Name),
            resolve_text(text_ref("Analysis", "translationControls.style"), language));
  EXPECT_FALSE(style_iface->text(QAccessible::Description).isEmpty());
  EXPECT_FALSE(style_iface->text(QAccessible::Description).contains(QStringLiteral("▾")));
  // The texts of a run are named before a run shows them.
  for (const char* name : {"manualSubmittedText", "manualResultText"}) {
    QAccessibleInterface* text = interface_of(window, name);
    EXPECT_TRUE(text && !text->text(QAccessible::Name).trimmed().isEmpty()) << name;
  }

  // The popovers, each opened by its button's key as a keyboard user opens it.
  const auto press = [&](const char* name) {
    return [&window, name] {
      auto* button = window.findChild<QAbstractButton*>(name);
      ASSERT_TRUE(button) << name;
      button->setFocus();
      QTest::keyClick(button, Qt::Key_Space);
    };
  };
  check_popover("manual style", press("manualStyleButton"), faults);
  check_popover("manual translation context", press("manualContextButton"), faults);
  check_popover("manual analysis settings", press("manualSettingsButton"), faults);
  check_popover("job activity", press("workspaceJobStatusButton"), faults);
  model.workspace().set_section(WorkspaceSection::recording);
  spin(std::chrono::milliseconds(300));
  // The recording's settings button is not mistaken for the section it belongs to.
  auto* audio = find<QWidget>(window, "workspaceSection_recording");
  auto* settings_button = find<QWidget>(window, "recordingSettingsButton");
  EXPECT_NE(QAccessible::queryAccessibleInterface(settings_button)->text(QAccessible::Name),
            QAccessible::queryAccessibleInterface(audio)->text(QAccessible::Name));
  check_popover("recording settings", press("recordingSettingsButton"), faults);
  // Each menu of the menu bar, the one whose commands are all unavailable now among them.
  for (QAction* menu : window.menuBar()->actions()) {
    check_popover(
        QStringLiteral("menu ") + menu->text(),
        [&window, menu] { window.menuBar()->setActiveAction(menu); }, faults);
  }

  // The settings, page by page, and on Connections each provider's tab.
  find<QPushButton>(window, "workspaceSettingsButton")->click();
  QDialog* sheet = nullptr;
  ASSERT_TRUE(spin_until([&] {
    sheet = window.findChild<QDialog*>("settingsSheet");
    return sheet && sheet->isVisible();
  }));
  auto* pages = sheet->findChild<QListWidget*>("settingsPageList");
  ASSERT_TRUE(pages);
  for (int row = 0; row < pages->count(); ++row) {
    pages->setCurrentRow(row);
    spin(std::chrono::milliseconds(300));
    const QString page = pages->item(row)->data(Qt::UserRole).toString();
    tree_faults(QStringLiteral("settings page ") + page, faults);
    if (page != QStringLiteral("connections")) continue;
    QStringList providers;
    ASSERT_TRUE(spin_until([&] {
      providers.clear();
      for (auto* tab : sheet->findChildren<QAbstractButton*>()) {
        if (tab->objectName().startsWith(QStringLiteral("connectionTab-"))) {
          providers << tab->objectName();
        }
      }
      return providers.size() >= 3;
    }));
    for (const QString& provider : providers) {
      auto* tab = sheet->findChild<QAbstractButton*>(provider);
      if (!tab) continue;
      tab->click();
      spin(std::chrono::milliseconds(300));
      tab = sheet->findChild<QAbstractButton*>(provider);
      ASSERT_TRUE(tab) << provider.toStdString();
      QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(tab);
      EXPECT_EQ(iface->role(), QAccessible::PageTab) << provider.toStdString();
      // A tab's state mark is read out too.
      if (tab->property("tabStatus").toString() != QStringLiteral("none")) {
        EXPECT_FALSE(iface->text(QAccessible::Description).isEmpty()) << provider.toStdString();
      }
      tree_faults(provider, faults);
    }
  }
  sheet->reject();

  EXPECT_TRUE(faults.empty()) << report(faults).toStdString();
  close_window(window);
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, AccessibilityWalkTest,
                         ::testing::ValuesIn(kAccessibilityCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellix::app
