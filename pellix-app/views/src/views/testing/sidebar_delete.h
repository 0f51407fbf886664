// Deleting a capture the way a user does: from its row's context menu in the window's sidebar.
#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <string>

#include "views/capture_sidebar.h"
#include "views/testing/window_application.h"

namespace pellix::app::testing {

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
