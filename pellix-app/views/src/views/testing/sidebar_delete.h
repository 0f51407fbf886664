// The window's sidebar as a user reads and works it: the captures it lists, a click on a row, and
// a delete from a row's context menu.
#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QTreeView>
#include <string>

#include "views/capture_sidebar.h"
#include "views/testing/window_application.h"

namespace pellix::app::testing {

// The items of the section shown that the window's sidebar lists, over all its groups.
inline std::size_t sidebar_entries(QWidget& window) {
  auto* sidebar = window.findChild<CaptureSidebar*>("captureSidebar");
  EXPECT_TRUE(sidebar);
  return sidebar ? sidebar->rows().entry_count() : 0;
}

// Whether the sidebar lists the capture or manual input `id` in the section shown.
inline bool sidebar_lists(QWidget& window, const std::string& id) {
  auto* sidebar = window.findChild<CaptureSidebar*>("captureSidebar");
  EXPECT_TRUE(sidebar);
  return sidebar && sidebar->rows().index_of(id).isValid();
}

// Clicks the row of `id` once the sidebar lists it, which shows that entry in its section.
inline void click_sidebar_row(QWidget& window, const std::string& id) {
  auto* sidebar = window.findChild<CaptureSidebar*>("captureSidebar");
  ASSERT_TRUE(sidebar);
  ASSERT_TRUE(spin_until([&] { return sidebar->rows().index_of(id).isValid(); })) << id;
  QTreeView* list = sidebar->list();
  const QModelIndex row = sidebar->rows().index_of(id);
  list->scrollTo(row);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                    list->visualRect(row).center());
}

// Chooses Delete in the menu of row `id` once the row shows; the item must be enabled.
inline void choose_sidebar_delete(QWidget& window, const std::string& id) {
  auto* sidebar = window.findChild<CaptureSidebar*>("captureSidebar");
  ASSERT_TRUE(sidebar);
  ASSERT_TRUE(spin_until([&] { return sidebar->rows().index_of(id).isValid(); }));
  QMenu* menu = sidebar->open_menu(id);
  ASSERT_TRUE(menu);
  auto* remove = menu->findChild<QAction*>("captureSidebarDelete");
  ASSERT_TRUE(remove && remove->isEnabled());
  remove->trigger();
  menu->close();
}

// The delete question while it shows; null otherwise.
inline QMessageBox* sidebar_delete_question(QWidget& window) {
  for (auto* box : window.findChildren<QMessageBox*>("captureSidebarDeleteAlert")) {
    if (box->isVisible()) return box;
  }
  return nullptr;
}

}  // namespace pellix::app::testing
