// The desktop's menu keys over the real window and engine, in both languages: Shift+F10 on a
// kept recording's row opens the row's own menu at the row (not at the mouse pointer) with its
// first item chosen, its Delete reached with the arrows asks with Keep as the default, and
// Escape gives the row its focus back; F10 opens the menu bar's first menu on its first item,
// and one Escape gives the focus back to the control that had it.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include "views/capture_sidebar.h"
#include "views/testing/window_test.h"

namespace pellix::app {
namespace {

using testing::spin;
using testing::spin_until;

class MenuKeysTest : public testing::WindowTest,
                     public ::testing::WithParamInterface<DisplayLanguage> {
 protected:
  static QMenu* open_menu() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }

  static QAction* first_item(const QMenu& menu) {
    for (QAction* item : menu.actions()) {
      if (!item->isSeparator() && item->isVisible()) return item;
    }
    return nullptr;
  }

  static QMessageBox* delete_alert() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (box && box->objectName() == "captureSidebarDeleteAlert" && box->isVisible()) return box;
    }
    return nullptr;
  }

  // Makes `window` the active one again: a menu or a question that just closed may have left
  // none active on the test's display, which has no window manager.
  static void activate(QWidget& window) {
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }
};

TEST_P(MenuKeysTest, ShiftF10OpensTheRowsMenuAtTheRowAndDeleteAsksWithKeepAsTheDefault) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, GetParam());
  show_started(window, model);
  activate(window);
  const std::string id = record_and_keep(window, model);
  ASSERT_FALSE(id.empty());
  model.workspace().set_section(WorkspaceSection::recording);
  auto* sidebar = find<CaptureSidebar>(window, "captureSidebar");
  auto* list = find<QTreeView>(window, "captureLibrary");
  ASSERT_TRUE(sidebar && list);
  ASSERT_TRUE(spin_until([&] { return sidebar->rows().index_of(id).isValid(); }));
  const QModelIndex row = sidebar->rows().index_of(id);
  activate(window);
  list->setFocus(Qt::OtherFocusReason);
  list->setCurrentIndex(row);
  const QRect row_on_screen(list->viewport()->mapToGlobal(list->visualRect(row).topLeft()),
                            list->visualRect(row).size());
  // The pointer far from the row: the menu must come at the row all the same.
  QCursor::setPos(window.mapToGlobal(QPoint(window.width() - 4, window.height() - 4)));
  spin(std::chrono::milliseconds(50));

  QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
  QMenu* menu = nullptr;
  ASSERT_TRUE(spin_until([&] { return (menu = open_menu()) != nullptr; }));
  EXPECT_EQ(menu->objectName(), "captureSidebarMenu");
  EXPECT_TRUE(row_on_screen.contains(menu->geometry().topLeft()))
      << "menu at " << menu->geometry().x() << "," << menu->geometry().y();
  ASSERT_TRUE(spin_until([&] { return menu->activeAction() != nullptr; }));
  EXPECT_EQ(menu->activeAction(), first_item(*menu));

  // Escape closes the menu and leaves the focus on the row.
  QTest::keyClick(menu, Qt::Key_Escape);
  ASSERT_TRUE(spin_until([&] { return open_menu() == nullptr; }));
  EXPECT_EQ(QApplication::focusWidget(), list);
  EXPECT_EQ(list->currentIndex(), row);

  // Again, down to Delete and Return: the question comes with Keep as its default, and Return
  // keeps the recording.
  activate(window);
  QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
  ASSERT_TRUE(spin_until([&] { return (menu = open_menu()) != nullptr; }));
  ASSERT_TRUE(spin_until([&] { return menu->activeAction() != nullptr; }));
  for (int step = 0; step < menu->actions().size() &&
                     menu->activeAction()->objectName() != "captureSidebarDelete";
       ++step) {
    QTest::keyClick(menu, Qt::Key_Down);
  }
  ASSERT_EQ(menu->activeAction()->objectName(), "captureSidebarDelete");
  ASSERT_TRUE(menu->activeAction()->isEnabled());
  QTest::keyClick(menu, Qt::Key_Return);
  QMessageBox* box = nullptr;
  ASSERT_TRUE(spin_until([&] { return (box = delete_alert()) != nullptr; }));
  ASSERT_TRUE(box->defaultButton());
  EXPECT_EQ(box->defaultButton()->objectName(), "captureSidebarDeleteKeep");
  ASSERT_TRUE(spin_until([&] { return box->isAncestorOf(QApplication::focusWidget()); }));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ASSERT_TRUE(spin_until([&] { return delete_alert() == nullptr; }));
  spin(std::chrono::milliseconds(200));
  EXPECT_FALSE(model.library().is_deleting(id));
  EXPECT_TRUE(sidebar->rows().index_of(id).isValid());
  close_window(window);
}

TEST_P(MenuKeysTest, F10OpensTheFirstMenuOnItsFirstItemAndEscapeGivesTheFocusBack) {
  AppModel model(settings(), dependencies());
  MainWindow window(model, GetParam());
  show_started(window, model);
  activate(window);
  auto* record = find<QPushButton>(window, "workspaceCaptureButton");
  ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
  QMenuBar* bar = window.menuBar();
  ASSERT_FALSE(bar->actions().isEmpty());
  QMenu* first = bar->actions().first()->menu();
  ASSERT_TRUE(first);
  // Twice: the second F10 finds the bar as the first left it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    activate(window);
    record->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(record, Qt::Key_F10);
    ASSERT_TRUE(spin_until([&] { return open_menu() == first; }));
    ASSERT_TRUE(spin_until([&] { return first->activeAction() != nullptr; }));
    EXPECT_EQ(first->activeAction(), first_item(*first));
    QTest::keyClick(first, Qt::Key_Escape);
    spin(std::chrono::milliseconds(100));
    EXPECT_EQ(open_menu(), nullptr);
    EXPECT_EQ(bar->activeAction(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), record);
  }
  close_window(window);
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, MenuKeysTest,
                         ::testing::Values(DisplayLanguage::english, DisplayLanguage::japanese),
                         [](const auto& info) {
                           return info.param == DisplayLanguage::english ? "english" : "japanese";
                         });

}  // namespace
}  // namespace pellix::app
