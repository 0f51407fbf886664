#pragma once

// The sidebar column: every capture and manual input of the library in one list, grouped into
// what runs, what waits for a decision and what was kept by day, one painted row per entry (a
// model and a delegate, so a library of thousands opens and scrolls at once). Choosing a row
// shows it in its section; the workspace's selection is shown back. A row's context menu opens,
// shows the file, reviews, retries or deletes it; a delete asks first, and Return keeps.

#include <QWidget>
#include <optional>
#include <string>

#include "models/app_model.h"
#include "models/capture_sidebar_model.h"

class QTreeView;
class QMenu;

namespace pellix::app {

class CaptureSidebar : public QWidget {
  Q_OBJECT

 public:
  CaptureSidebar(AppModel& model, DisplayLanguage language, QWidget* parent = nullptr);

  CaptureSidebarModel& rows() { return *rows_; }
  QTreeView* list() const { return list_; }
  // The context menu of the row of `id`, opened at that row; none when the id is not listed.
  QMenu* open_menu(const std::string& id);

 private:
  void sync_selection();
  void choose(const SidebarEntry& entry);
  QMenu* menu_for(const QModelIndex& index);
  void perform(SidebarAction action, const SidebarEntry& entry);
  // The file the entry's media is kept in; none while it runs or once its media is gone.
  std::optional<QString> file_of(const SidebarEntry& entry) const;
  void ask_to_delete(const SidebarEntry& entry);

  AppModel& model_;
  DisplayLanguage language_;
  CaptureSidebarModel* rows_;
  QTreeView* list_;
  bool syncing_ = false;
  bool choosing_ = false;
  // Removals of rows under way.
  int rows_moving_ = 0;
};

}  // namespace pellix::app
