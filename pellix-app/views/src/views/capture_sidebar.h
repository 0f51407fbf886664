#pragma once

// The sidebar column: the items of the section shown, one painted row per entry (a model and a
// delegate, so a library of thousands opens and scrolls at once). In the recording and screen
// sections the captures, grouped into what runs, what waits for a decision and what was kept by
// day, with a context menu that reviews, retries or deletes; in the manual section the "new"
// button above the manual inputs, whose context menu deletes, a list that rests while an
// import, a submission or a deletion runs or the application closes. Choosing a row shows it;
// the workspace's selection is shown back. A delete asks first, and Return keeps.

#include <QWidget>
#include <optional>
#include <string>

#include "models/app_model.h"
#include "models/capture_sidebar_model.h"

class QTreeView;
class QMenu;
class QPushButton;

namespace pellix::app {

class CaptureSidebar : public QWidget {
  Q_OBJECT

 public:
  CaptureSidebar(AppModel& model, DisplayLanguage language, QWidget* parent = nullptr);

  CaptureSidebarModel& rows() { return *rows_; }
  QTreeView* list() const { return list_; }
  QPushButton* new_button() const { return new_; }
  // The context menu of the row of `id`, opened at that row; none when the id is not listed.
  QMenu* open_menu(const std::string& id);

 private:
  void sync_selection();
  // Scrolls a row into view; the first row of a group comes with its group's title.
  void reveal(const QModelIndex& row);
  // Before the whole library has come: the next page of the section once the list is within a
  // screen of its end (or shows all it has without filling itself).
  void list_more_near_end();
  // The list's name and state and the "new" button follow the section and the manual model.
  void sync_section();
  void choose(const SidebarEntry& entry);
  QMenu* menu_for(const QModelIndex& index);
  void perform(SidebarAction action, const SidebarEntry& entry);
  void ask_to_delete(const SidebarEntry& entry);

  AppModel& model_;
  DisplayLanguage language_;
  CaptureSidebarModel* rows_;
  QPushButton* new_;
  QTreeView* list_;
  bool syncing_ = false;
  bool choosing_ = false;
  // The selection last shown (listed or not), in the section listed.
  std::optional<std::string> last_selected_;
  // Removals of rows under way.
  int rows_moving_ = 0;
};

}  // namespace pellix::app
